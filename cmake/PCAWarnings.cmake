# Warnings are set per target so that third-party code is not held to them.
function(pca_target_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
    -Wnon-virtual-dtor -Woverloaded-virtual)
  if(PCA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
