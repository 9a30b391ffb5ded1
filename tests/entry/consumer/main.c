/* Calls both exported functions through the installed header and library. */
#include <PCA.h>
#include <stdio.h>

int main(int argc, char** argv) {
  char text[4] = {'x', 'x', 'x', '\0'};
  void* module = NULL;
  if (LVDLLStatus(text, (int32_t)sizeof text, &module) != 0 || text[0] != '\0' || module == NULL) {
    fprintf(stderr, "LVDLLStatus did not report a ready library\n");
    return 1;
  }
  /* An empty folder: the run lists nothing and writes nothing. */
  PCA(argc > 1 ? argv[1] : NULL, 5, 11, 15);
  puts("consumer ok");
  return 0;
}
