// The numerical library under an address-space limit: it waits for ever for a work buffer
// it cannot get, so a call must either get its buffer or fail as out of memory, whatever the
// caller allocates between the check for room and the call.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "analysis/lapack_backend.h"
#include "support/address_space.h"

#if defined(__SANITIZE_ADDRESS__)
#define LIMITS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LIMITS_UNDER_ASAN 1
#endif
#endif

namespace pca::detail::lapack {
namespace {

// AddressSanitizer reserves more address space than any useful limit.
#ifndef LIMITS_UNDER_ASAN

// The exit status of `child` run in a forked process, or -1 when it has not ended within
// `seconds` (it is then killed) or ended by a signal.
template <class Child>
int in_child_within(int seconds, Child child) {
  const pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) ::_exit(child());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(lapack_limits_test, a_first_call_under_a_limit_gets_its_buffer_or_runs_out_of_memory) {
  // Room after the input for the check (192 MB), but not for the solver's own copy and work
  // (about 100 MB for n = 2000) beside the library's buffer (128 MB).
  const std::size_t n = 2000;
  for (const rlim_t room_mb : {rlim_t{200}, rlim_t{215}, rlim_t{400}}) {
    SCOPED_TRACE(testing::Message() << room_mb << " MB of room");
    const int status = in_child_within(30, [&] {
      // The library's worker threads would each take a buffer as they start.
      ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
      if (unavailable_library() != nullptr) return 20;  // loaded, not yet called
      RealMatrix a(n, n);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          a.at(i, j) = 1.0 / static_cast<double>(1 + i + j) + (i == j ? 1.0 : 0.0);
        }
      }
      const rlim_t limit = test::address_space_bytes() + (room_mb << 20);
      const rlimit rl{limit, limit};
      if (::setrlimit(RLIMIT_AS, &rl) != 0) return 10;
      try {
        const SymmetricEigen e = symmetric_eigen(a, true);
        return e.status == Status::kOk && e.values.size() == n ? 0 : 12;
      } catch (const std::bad_alloc&) {
        return 11;
      }
    });
    EXPECT_NE(status, -1) << "the call waited for memory it cannot get";
    EXPECT_TRUE(status == 0 || status == 11)
        << "0 decomposed, 11 out of memory, 10 limit not set, 12 failed, 20 no library: " << status;
    if (room_mb >= 400) {
      EXPECT_EQ(status, 0) << "room enough for all";
    }
  }
}
#endif

}  // namespace
}  // namespace pca::detail::lapack
