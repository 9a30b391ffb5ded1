/*
 * Builds the CSV texts for frame weights and eigenvalues and stores them as files. Each text is
 * assembled completely in memory and then handed to store_text in one piece. Names pass through
 * csv_field, while numbers are written by round_trip_number, so reading them back gives the same
 * doubles.
 */
#include "output/curves_csv.h"

#include <charconv>
#include <stdexcept>

#include "output/file_store.h"

namespace pca {
namespace {

constexpr const char* kWriteCsvSource = "Write CSV File";

ErrorCluster store_text(const std::filesystem::path& path, const std::string& text) {
  const auto* first = reinterpret_cast<const uint8_t*>(text.data());
  return store_output_file(path, std::span<const uint8_t>(first, text.size()), kWriteCsvSource);
}

}  // namespace

std::string csv_field(std::string_view text) {
  // A spreadsheet takes a cell starting with = + - @ (or a tab or carriage return before
  // one) for a formula: such a text, and one starting with an apostrophe, gets a leading
  // apostrophe, so that the name is the cell without its first apostrophe.
  const bool neutralised =
      !text.empty() && std::string_view("=+-@\t\r'").find(text.front()) != std::string_view::npos;
  std::string cell;
  cell.reserve(text.size() + 1);
  if (neutralised) cell.push_back('\'');
  cell.append(text);
  // Quoting comes after the apostrophe, so both can apply: the name =a,b becomes '=a,b and is then
  // wrapped in double quotes because of its comma.
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (const char c : cell) {
    // A quote inside a quoted cell is written twice, otherwise it would end the cell.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string round_trip_number(double x) {
  char buffer[64];
  // Without a format or precision, to_chars gives the shortest text that reads back as the same
  // double, with a point as decimal mark whatever the locale: 0.1 stays 0.1.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
  return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

std::string weights_csv(std::span<const int32_t> positions, std::span<const std::string> names,
                        const RealMatrix& weights) {
  if (positions.size() != names.size() || weights.rows != positions.size()) {
    throw std::invalid_argument("weights_csv: one position, name and row of weights per frame");
  }
  std::string out = "position,file";
  // Columns are numbered from 1, while the weights are indexed from 0.
  for (std::size_t k = 0; k < weights.cols; ++k) out += ",component_" + std::to_string(k + 1);
  out += '\n';
  for (std::size_t j = 0; j < weights.rows; ++j) {
    out += std::to_string(positions[j]);
    out += ',';
    out += csv_field(names[j]);
    for (std::size_t k = 0; k < weights.cols; ++k) {
      out += ',';
      out += round_trip_number(weights.at(j, k));
    }
    out += '\n';
  }
  return out;
}

EigenvalueShares eigenvalue_shares(std::span<const double> eigenvalues) {
  // A negative eigenvalue is rounding of a true 0: it adds nothing and its share is 0, as
  // in the run's report.
  double total = 0.0;
  for (const double v : eigenvalues) total += v > 0.0 ? v : 0.0;
  EigenvalueShares s;
  double running = 0.0;
  for (const double v : eigenvalues) {
    // Testing the total avoids 0 / 0 when no eigenvalue is positive. Eigenvalues 3, 1 and -1e-17
    // have the total 4, shares 0.75, 0.25 and 0, and cumulative shares 0.75, 1 and 1.
    const double share = total > 0.0 && v > 0.0 ? v / total : 0.0;
    running += share;
    s.share.push_back(share);
    s.cumulative.push_back(running);
  }
  return s;
}

std::string eigenvalues_csv(std::span<const double> eigenvalues) {
  const EigenvalueShares s = eigenvalue_shares(eigenvalues);
  std::string out = "component,eigenvalue,share,cumulative_share\n";
  for (std::size_t k = 0; k < eigenvalues.size(); ++k) {
    // The eigenvalue is written as it came, so a tiny negative one stays visible beside its share
    // of 0.
    out += std::to_string(k + 1) + ',' + round_trip_number(eigenvalues[k]) + ',' +
           round_trip_number(s.share[k]) + ',' + round_trip_number(s.cumulative[k]) + '\n';
  }
  return out;
}

ErrorCluster WriteWeightsCsvFile(const std::filesystem::path& path,
                                 std::span<const int32_t> positions,
                                 std::span<const std::string> names, const RealMatrix& weights) {
  // The same test as in weights_csv, made first so that a mismatch comes back as an error cluster
  // and not as an exception.
  if (positions.size() != names.size() || weights.rows != positions.size()) {
    return make_error(error_code::kArgument,
                      std::string(kWriteCsvSource) + ": one position, name and row per frame");
  }
  return store_text(path, weights_csv(positions, names, weights));
}

ErrorCluster WriteEigenvaluesCsvFile(const std::filesystem::path& path,
                                     std::span<const double> eigenvalues) {
  return store_text(path, eigenvalues_csv(eigenvalues));
}

}  // namespace pca
