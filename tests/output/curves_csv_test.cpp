/*
 * Checks the CSV text of the weights and eigenvalues and the files that hold it. weights_csv and
 * eigenvalues_csv build the text, with csv_field for names and round_trip_number for values, and
 * the two writers store it. Expected texts are compared character by character, so quoting, digits
 * and line ends are all fixed here.
 */
#include "output/curves_csv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "support/bmp_builder.h"

namespace pca {
namespace {

namespace fs = std::filesystem;

TEST(curves_csv_test, weights_rows_with_quoted_names) {
  const int32_t positions[] = {0, 4, 12};
  const std::string names[] = {"frame_000.bmp", "a,b.bmp", "say \"hi\"\n.bmp"};
  // The matrix is filled row by row, and row k belongs to position k and name k: the second row,
  // 0.1 and 1/3, goes with position 4.
  const RealMatrix w(3, 2, std::vector<double>{0.5, -0.25, 0.1, 1.0 / 3.0, -0.0, 1e-300});
  EXPECT_EQ(weights_csv(positions, names, w),
            "position,file,component_1,component_2\n"
            "0,frame_000.bmp,0.5,-0.25\n"
            "4,\"a,b.bmp\",0.1,0.3333333333333333\n"
            "12,\"say \"\"hi\"\"\n.bmp\",-0,1e-300\n");
  const std::string two[] = {"a", "b"};
  // Two names for three positions must throw, as a row would have no name.
  EXPECT_THROW(weights_csv(positions, two, w), std::invalid_argument);
}

// Cells a spreadsheet would run as formulas start with an apostrophe; the name is the cell
// without it, so an apostrophe already there is doubled.
TEST(curves_csv_test, names_a_spreadsheet_would_run_are_neutralised) {
  // Quoting and the apostrophe are separate steps: a carriage return or a quote puts the cell in
  // quotes, a tab does not, and the apostrophe goes inside the quotes.
  const struct {
    const char* name;
    const char* cell;
  } cases[] = {
      {"=HYPERLINK(\"http:x\")g.bmp", "\"'=HYPERLINK(\"\"http:x\"\")g.bmp\""},
      {"+1.bmp", "'+1.bmp"},
      {"-2+3.bmp", "'-2+3.bmp"},
      {"@SUM(A1).bmp", "'@SUM(A1).bmp"},
      {"\t=1.bmp", "'\t=1.bmp"},
      {"\r=1.bmp", "\"'\r=1.bmp\""},
      {"'=1.bmp", "''=1.bmp"},
      {"a=1.bmp", "a=1.bmp"},
      {"frame-1.bmp", "frame-1.bmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(csv_field(c.name), c.cell);
    std::string cell = c.cell;
    // Undoes the steps in reverse: outer quotes, doubled quotes, then one apostrophe, which is at
    // the front only once the quotes are gone.
    if (cell.front() == '"') cell = cell.substr(1, cell.size() - 2);
    for (std::size_t at = cell.find("\"\""); at != std::string::npos;
         at = cell.find("\"\"", at + 1)) {
      // One quote of the pair stays at this index, and the search resumes after it so that it is
      // not paired again.
      cell.erase(at, 1);
    }
    if (cell.front() == '\'') cell.erase(0, 1);
    EXPECT_EQ(cell, c.name) << "the name is recovered";
  }
  const int32_t positions[] = {3};
  const std::string names[] = {"=1+2.bmp"};
  EXPECT_EQ(weights_csv(positions, names, RealMatrix(1, 1, std::vector<double>{1.0})),
            "position,file,component_1\n3,'=1+2.bmp,1\n");
}

TEST(curves_csv_test, numbers_read_back_exactly) {
  const double values[] = {0.1,     1.0 / 3.0, 2.0 / 3.0, 1e-300, 5e-324, 1.7976931348623157e308,
                           -123.45, 4096.0,    0.0,       M_PI};
  for (const double v : values) {
    const std::string text = round_trip_number(v);
    // Exact equality is meant: the text must carry enough digits to give the same double, from the
    // smallest denormal to the largest value.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
  EXPECT_EQ(round_trip_number(std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(curves_csv_test, eigenvalue_shares_follow_the_definition) {
  const std::vector<double> ev = {6.0, 3.0, 0.75, 0.25};
  const double total = 10.0;
  std::string want = "component,eigenvalue,share,cumulative_share\n";
  double running = 0.0;
  for (std::size_t k = 0; k < ev.size(); ++k) {
    // Adds up the rounded shares instead of dividing a running sum, since the last digit could
    // differ and the text is compared exactly.
    running += ev[k] / total;
    want += std::to_string(k + 1);
    for (const double x : {ev[k], ev[k] / total, running}) {
      want += ',';
      want += round_trip_number(x);
    }
    want += '\n';
  }
  EXPECT_EQ(eigenvalues_csv(ev), want);
  EXPECT_EQ(eigenvalues_csv({}), "component,eigenvalue,share,cumulative_share\n");
  // A total of 0 must give shares of 0, not the NaN of 0 / 0.
  EXPECT_EQ(eigenvalues_csv(std::vector<double>{0.0, 0.0}),
            "component,eigenvalue,share,cumulative_share\n1,0,0,0\n2,0,0,0\n");
  // A rounding below 0 keeps its value but takes no share, and the cumulative share ends at 1
  // as the run's report has it.
  EXPECT_EQ(eigenvalues_csv(std::vector<double>{3.0, 1.0, -1e-12}),
            "component,eigenvalue,share,cumulative_share\n1,3,0.75,0.75\n2,1,0.25,1\n"
            "3,-1e-12,0,1\n");
}

TEST(curves_csv_test, files_are_written_whole_or_not_at_all) {
  test::TempDir dir;
  const std::vector<double> ev = {2.0, 1.0};
  ASSERT_FALSE(WriteEigenvaluesCsvFile(dir.path() / kEigenvaluesCsvName, ev).status);
  const std::vector<uint8_t> bytes = test::read_file(dir.path() / kEigenvaluesCsvName);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), eigenvalues_csv(ev));
  const int32_t positions[] = {1};
  const std::string names[] = {"x.bmp"};
  // A matrix of two rows does not match one position, so the call fails; the last check confirms
  // that no file was left.
  EXPECT_EQ(
      WriteWeightsCsvFile(dir.path() / kWeightsCsvName, positions, names, RealMatrix(2, 1)).code,
      error_code::kArgument);
  EXPECT_TRUE(WriteEigenvaluesCsvFile(dir.path() / "missing" / "e.csv", ev).status);
  EXPECT_FALSE(fs::exists(dir.path() / kWeightsCsvName));
}

}  // namespace
}  // namespace pca
