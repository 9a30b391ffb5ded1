#pragma once
// The curves beside the images, as CSV text (RFC 4180: comma-separated, CRLF-free "\n" line
// ends, a field quoted when it holds a comma, a double quote or a line break, with its
// quotes doubled). Numbers are the shortest text that reads back as the same double.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error_cluster.h"
#include "common/matrix.h"

namespace pca {

inline constexpr const char* kWeightsCsvName = "weights.csv";
inline constexpr const char* kEigenvaluesCsvName = "eigenvalues.csv";

// One CSV field: the text as it is, or in double quotes when it needs them. A text starting
// with =, +, -, @, a tab, a carriage return or an apostrophe starts with an apostrophe more,
// so that no spreadsheet runs it as a formula; the text is the field without it.
std::string csv_field(std::string_view text);
// The shortest decimal text that reads back as exactly x ("nan", "inf", "-inf" otherwise).
std::string round_trip_number(double x);

// "position,file,component_1,...,component_m", then one row per selected frame j:
// positions[j], names[j], weights[j][0..m-1]. weights is [n][m] with n = positions.size() =
// names.size() (std::invalid_argument otherwise).
std::string weights_csv(std::span<const int32_t> positions, std::span<const std::string> names,
                        const RealMatrix& weights);

// "component,eigenvalue,share,cumulative_share", one row per eigenvalue k (from 1): the
// eigenvalue, its share of the sum of all the given eigenvalues and the running sum of the
// shares. Negative eigenvalues (rounding of a true 0) count as 0 in the sum and have a share
// of 0; a zero sum gives shares of 0.
std::string eigenvalues_csv(std::span<const double> eigenvalues);

// The shares and cumulative shares as eigenvalues_csv computes them.
struct EigenvalueShares {
  std::vector<double> share;
  std::vector<double> cumulative;
};
EigenvalueShares eigenvalue_shares(std::span<const double> eigenvalues);

// The texts written atomically at the paths.
ErrorCluster WriteWeightsCsvFile(const std::filesystem::path& path,
                                 std::span<const int32_t> positions,
                                 std::span<const std::string> names, const RealMatrix& weights);
ErrorCluster WriteEigenvaluesCsvFile(const std::filesystem::path& path,
                                     std::span<const double> eigenvalues);

}  // namespace pca
