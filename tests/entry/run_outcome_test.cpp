// Every way a run can end, with the tool's exit status and the exception the engine library
// raises for it: one table, which must name every status.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "pcaframes.h"

namespace pcaframes {
namespace {

struct Case {
  RunStatus status;
  int exit_code;
  JobFailure failure;
};

constexpr Case kCases[] = {
    {RunStatus::completed, 0, JobFailure::none},
    {RunStatus::eigen_failed, 0, JobFailure::none},
    {RunStatus::surveyed, 0, JobFailure::none},
    {RunStatus::stopped, 1, JobFailure::failed},
    {RunStatus::folder_not_listed, 2, JobFailure::refused},
    {RunStatus::input_refused, 2, JobFailure::refused},
    {RunStatus::option_refused, 2, JobFailure::refused},
    {RunStatus::too_many_components, 1, JobFailure::failed},
    {RunStatus::memory_refused, 1, JobFailure::out_of_memory},
    {RunStatus::out_of_memory, 1, JobFailure::out_of_memory},
    {RunStatus::resource_shortage, 1, JobFailure::failed},
    {RunStatus::library_unavailable, 1, JobFailure::failed},
};

// What throw_on_failure threw, as the failure it stands for; the message and, for
// RunFailed, the exit code and status checked on the way.
JobFailure thrown(const JobRun& run) {
  try {
    throw_on_failure(run);
  } catch (const OutOfMemory& e) {
    EXPECT_EQ(std::string(e.what()), run.message);
    return JobFailure::out_of_memory;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), run.message);
    return JobFailure::refused;
  } catch (const RunFailed& e) {
    EXPECT_EQ(std::string(e.what()), run.message);
    EXPECT_EQ(e.exit_code(), run.exit_code);
    EXPECT_EQ(e.status(), run.status);
    return JobFailure::failed;
  }
  return JobFailure::none;
}

TEST(run_outcome_test, every_status_has_one_exit_status_and_one_exception) {
  std::set<RunStatus> named;
  for (const Case& c : kCases) {
    const char* name = pca::run_status_name(c.status);
    ASSERT_NE(name, nullptr);
    SCOPED_TRACE(name);
    EXPECT_TRUE(named.insert(c.status).second) << "named twice in the table";
    EXPECT_EQ(exit_code_of(c.status), c.exit_code);
    const JobRun run{exit_code_of(c.status), std::string("pcaframes: ") + name, c.status};
    EXPECT_EQ(failure_of(run.exit_code, run.status), c.failure);
    EXPECT_EQ(thrown(run), c.failure);
  }
  // A status added to the enum and left out of the table (or of run_status_name) fails here.
  for (int i = 0; i < pca::kRunStatusCount; ++i) {
    EXPECT_EQ(named.count(static_cast<RunStatus>(i)), 1u)
        << pca::run_status_name(static_cast<RunStatus>(i)) << " is not in the table";
  }
  EXPECT_EQ(named.size(), static_cast<std::size_t>(pca::kRunStatusCount));
  EXPECT_EQ(exit_code_of(static_cast<RunStatus>(pca::kRunStatusCount)), -1);
}

// Before any run the job can refuse its arguments or folder (2), or fail on its own (1).
TEST(run_outcome_test, a_job_that_never_ran_fails_by_its_exit_code) {
  EXPECT_EQ(thrown(JobRun{2, "pcaframes: unknown option '--bogus'", std::nullopt}),
            JobFailure::refused);
  EXPECT_EQ(thrown(JobRun{1, "pcaframes: out of memory while processing 'f'", std::nullopt}),
            JobFailure::failed);
  EXPECT_EQ(thrown(JobRun{0, "", std::nullopt}), JobFailure::none);
  // A run that went through but could not write a file (or rate the images) fails by its
  // code, whatever its status.
  EXPECT_EQ(thrown(JobRun{1, "pcaframes: cannot write 'f/1_PCA.bmp'", RunStatus::completed}),
            JobFailure::failed);
  EXPECT_EQ(thrown(JobRun{2, "pcaframes: cannot rate the images: x", RunStatus::completed}),
            JobFailure::refused);
}

}  // namespace
}  // namespace pcaframes
