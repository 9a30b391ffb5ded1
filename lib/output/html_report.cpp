/*
 * Builds one self-contained HTML page from an HtmlReport: component images as PNG data URLs, two
 * SVG plots, a share table and the raw numbers in base64, from which the page's own script draws
 * the series of a clicked pixel. html_report_text first clamps the counts to the data it was given
 * and derives the shares, then appends the page from top to bottom. The elements with data come
 * before the script, which looks them up by id as soon as it is parsed. Their array layouts are
 * shared with the index arithmetic in the script, so both sides must change together.
 * WriteHtmlReportFile makes the text and hands it to the atomic store.
 */
#include "output/html_report.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "output/file_store.h"
#include "output/grey_image.h"

namespace pca {
namespace {

// Shortest text that reads back as the same double; JSON null for NaN and infinities.
std::string number(double v) {
  // to_chars would write "nan" or "inf" here, and JSON.parse rejects both; one such value in the
  // meta element would stop the whole page script at its second statement.
  if (!std::isfinite(v)) return "null";
  // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so 32
  // are enough and the result's error code needs no check.
  std::array<char, 32> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), r.ptr);
}

// Rounds v to the given decimals: 99.996 with 2 decimals becomes "100.00", the case share_decimals
// looks for. The 64 characters suit percentages with at most 9 decimals; a very large v would not
// fit in this notation.
std::string fixed(double v, int decimals) {
  std::array<char, 64> buf{};
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
  return std::string(buf.data(), r.ptr);
}

// Makes text fit for element content and double-quoted attributes; an apostrophe passes unchanged,
// so the result does not belong in a single-quoted attribute. Bytes of multi-byte UTF-8 characters
// match none of the cases and are copied as they are.
std::string escaped(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        s += "&amp;";
        break;
      case '<':
        s += "&lt;";
        break;
      case '>':
        s += "&gt;";
        break;
      case '"':
        s += "&quot;";
        break;
      default:
        s += c;
    }
  }
  return s;
}

// A JSON string inside a <script> element: "</" never appears in it.
std::string json_string(std::string_view text) {
  std::string s = "\"";
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up is negative and would pass the test for control
    // characters below. As unsigned it goes through unchanged, as part of the UTF-8 text that the
    // page declares.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      s += '\\';
      s += c;
    } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
      static constexpr char kHex[] = "0123456789abcdef";
      s += "\\u00";
      s += kHex[u >> 4];
      s += kHex[u & 15];
    } else {
      s += c;
    }
  }
  return s + "\"";
}

// Packs the values as consecutive raw elements of sizeof(T) bytes, so the decoded length is a
// multiple of the element size, as the script's typed arrays require. No values give an empty
// string, which the script reads as an array of length 0.
template <class T>
std::string base64_of(std::span<const T> values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  // Little-endian, as Float32Array and Float64Array read them on every browser's machines.
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::array<uint8_t, sizeof(T)> b{};
    std::memcpy(b.data(), &values[i], sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(b.begin(), b.end());
    std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i * sizeof(T)));
  }
  return detail::base64(bytes);
}

// Adds up only the values above 0. Negative ones count as 0, and so does NaN, since its comparison
// is false. This is the denominator of the shares.
double positive_sum(std::span<const double> values) {
  double s = 0.0;
  for (const double v : values) s += v > 0.0 ? v : 0.0;
  return s;
}

// One count of decimals for the shares and cumulative shares of a table (percent): three
// significant digits of each share, and every cumulative share below 100 % shown below it;
// at least 2, at most 9.
int share_decimals(std::span<const double> shares) {
  int d = 2;
  double cumulative = 0.0;
  for (const double s : shares) {
    cumulative += s;
    if (s > 0.0) {
      // The logarithm counts the zeros to skip: a share of 0.00123 is 0.123 %, -log10 is about
      // 0.91, rounded up 1, plus 2 gives 3 decimals. For 50 % the formula gives 1, and the minimum
      // of 2 holds.
      d = std::max(d, static_cast<int>(std::ceil(-std::log10(s * 100.0))) + 2);
    }
    // A cumulative share of 0.99996 prints as "100.00" with 2 decimals, so d grows to 3 and it
    // prints as "99.996". The margin of 1e-12 keeps a sum that misses 1 only by rounding from
    // driving d up to 9.
    while (d < 9 && cumulative < 1.0 - 1e-12 && fixed(cumulative * 100.0, d) == fixed(100.0, d))
      ++d;
  }
  // The logarithm above has no upper bound of its own: a share of 1e-15 asks for 15 decimals.
  return std::min(d, 9);
}

// Ticks at 1, 2 or 5 times a power of ten covering lo..hi.
std::vector<double> linear_ticks(double lo, double hi) {
  // Written as a negation so that NaN ends up here too. Equal ends would give a step from
  // log10(0), so they get a single tick instead.
  if (!(hi > lo)) return {lo};
  const double raw = (hi - lo) / 5.0;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  // raw / p lies from 1 to below 10 and is rounded to a step of 1, 2, 5 or 10 times p. For
  // -0.3..0.5, raw is 0.16, p is 0.1 and the ratio 1.6, so the step is 0.2 and the ticks are -0.2,
  // 0, 0.2 and 0.4.
  const double step = raw / p < 1.5 ? p : raw / p < 3.5 ? 2 * p : raw / p < 7.5 ? 5 * p : 10 * p;
  std::vector<double> ticks;
  // Adding the step repeatedly gathers rounding errors: the small slack keeps a last tick that
  // lands just above hi, and a tick that misses 0 by a hair is set to 0 so that its label is not
  // something like 1e-17.
  for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) {
    ticks.push_back(std::abs(t) < step * 1e-9 ? 0.0 : t);
  }
  return ticks;
}

// Four significant digits, with an exponent when the number is large or small: 12.3456 gives
// "12.35" and 123456 gives "1.235e+05". Meant for labels and the eigenvalue column, not for values
// to be read back.
std::string tick_text(double v) {
  std::array<char, 32> buf{};
  const auto r =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general, 4);
  return std::string(buf.data(), r.ptr);
}

// weights_svg picks from these with k % 6, so the number of entries and that 6 have to change
// together; a shorter list would be read past its end.
constexpr const char* kLineColours[] = {"#1f6fb4", "#d9531e", "#2a9d3a",
                                        "#8e44ad", "#b8860b", "#17a2b8"};
// Sizes in SVG units, shared by both plots. The margins leave a plotting area of 560 x 240, with
// value labels in the left margin and tick and axis labels in the bottom one.
constexpr double kPlotW = 640;
constexpr double kPlotH = 300;
constexpr double kLeft = 64;
constexpr double kRight = 16;
constexpr double kTop = 16;
constexpr double kBottom = 44;

// Shares (bars) and what the leading components leave (line), both on one log scale, so
// that neither sits flat against an edge.
std::string scree_svg(std::span<const double> shares) {
  // At most 50 bars are drawn, each then in a slot of at least 560 / 50 = 11.2 units. The line
  // stays right for the components shown, since it depends only on the shares before and at each
  // of them.
  const std::size_t N = std::min<std::size_t>(shares.size(), 50);
  std::vector<double> left(N);
  double cumulative = 0.0;
  double lo = 1.0;
  for (std::size_t k = 0; k < N; ++k) {
    cumulative += shares[k];
    // Rounding can carry the running sum slightly above 1, and a negative rest has no logarithm.
    left[k] = std::max(0.0, 1.0 - cumulative);
    if (shares[k] > 0.0) lo = std::min(lo, shares[k]);
    if (left[k] > 0.0) lo = std::min(lo, left[k]);
  }
  // The axis ends at the whole power of ten at or below the smallest positive value, so 0.003
  // gives -3. It stops at -16, about the rounding level of a double, so that noise does not
  // stretch the scale.
  const double lo_exp = std::max(std::floor(std::log10(lo)), -16.0);
  const double iw = kPlotW - kLeft - kRight;
  const double ih = kPlotH - kTop - kBottom;
  const auto y_of = [&](double v) {
    // Zero has no logarithm and is put on the bottom edge, as are values below the axis. With
    // lo_exp = -3, a share of 1 lies at y = 16, 0.1 at 16 + 240 / 3 = 96 and 0.001 at 256, because
    // y grows downwards.
    const double e = v > 0.0 ? std::max(std::log10(v), lo_exp) : lo_exp;
    return kTop + ih * (0.0 - e) / (0.0 - lo_exp);
  };
  const double slot = iw / static_cast<double>(std::max<std::size_t>(N, 1));
  std::string s = "<svg id=\"scree\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                  number(kPlotW) + " " + number(kPlotH) + "\" width=\"" + number(kPlotW) +
                  "\" height=\"" + number(kPlotH) + "\" role=\"img\">";
  s += "<title>Scree: share of each component and variance left after it (log scale)</title>";
  // One grid line per power of ten, or every second one when the axis spans more than eight: down
  // to -16 that makes 9 lines instead of 17. The labels use e + 2 because they are percentages: e
  // = -1 reads "10 %".
  for (double e = 0; e >= lo_exp; e -= lo_exp < -8 ? 2 : 1) {
    const double y = y_of(std::pow(10.0, e));
    s += "<line class=\"grid\" x1=\"" + number(kLeft) + "\" x2=\"" + number(kPlotW - kRight) +
         "\" y1=\"" + number(y) + "\" y2=\"" + number(y) + "\"/>";
    s += "<text class=\"tick\" x=\"" + number(kLeft - 6) + "\" y=\"" + number(y + 4) +
         "\" text-anchor=\"end\">" + tick_text(std::pow(10.0, e + 2)) + " %" + "</text>";
  }
  for (std::size_t k = 0; k < N; ++k) {
    const double x = kLeft + slot * static_cast<double>(k);
    const double y = y_of(shares[k]);
    s += "<rect class=\"bar\" x=\"" + number(x + slot * 0.15) + "\" y=\"" + number(y) +
         "\" width=\"" + number(slot * 0.7) + "\" height=\"" + number(kTop + ih - y) +
         "\"><title>component " + std::to_string(k + 1) + ": " + tick_text(shares[k] * 100) +
         " %</title></rect>";
    // Up to 20 components each bar has its number; beyond that only 1, 5, 10, 15 and so on, so
    // that the labels do not run into each other.
    if (N <= 20 || (k + 1) % 5 == 0 || k == 0) {
      s += "<text class=\"tick\" x=\"" + number(x + slot / 2) + "\" y=\"" + number(kTop + ih + 16) +
           "\" text-anchor=\"middle\">" + std::to_string(k + 1) + "</text>";
    }
  }
  std::string points;
  for (std::size_t k = 0; k < N; ++k) {
    // The shares are not negative, so once nothing is left nothing is left further on either. The
    // line ends there rather than dropping to the bottom edge, which would look like a small but
    // real rest.
    if (left[k] <= 0.0) break;
    points +=
        number(kLeft + slot * (static_cast<double>(k) + 0.5)) + "," + number(y_of(left[k])) + " ";
  }
  if (!points.empty()) {
    s += "<polyline class=\"left\" points=\"" + points + "\"/>";
  }
  s += "<text class=\"label\" x=\"" + number(kLeft + iw / 2) + "\" y=\"" + number(kPlotH - 6) +
       "\" text-anchor=\"middle\">component</text>";
  s += "</svg>";
  return s;
}

// The weights of the first few components against the frame position.
std::string weights_svg(const RealMatrix& weights, std::span<const int32_t> positions,
                        std::size_t lines) {
  // Both limits are cut to what is there, so that positions[j] and weights.at(j, k) stay in range
  // even when the inputs differ in length.
  const std::size_t n = std::min(weights.rows, positions.size());
  lines = std::min(lines, weights.cols);
  // Starting both ends at 0 keeps the zero level inside the plot even when all weights have the
  // same sign.
  double lo = 0.0;
  double hi = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k < lines; ++k) {
      lo = std::min(lo, weights.at(j, k));
      hi = std::max(hi, weights.at(j, k));
    }
  }
  // With no frames or only zero weights the range is empty, and Y would divide by 0.
  if (!(hi > lo)) hi = lo + 1.0;
  // The first and last positions are taken as the ends of the axis, so the positions must be in
  // ascending order for the lines to stay inside the plot. A single frame gets an axis one
  // position long, which keeps the divisor in X from being 0.
  const double x0 = n > 0 ? positions[0] : 0.0;
  const double x1 = n > 1 ? positions[n - 1] : x0 + 1.0;
  const double iw = kPlotW - kLeft - kRight;
  const double ih = kPlotH - kTop - kBottom;
  const auto X = [&](double p) { return kLeft + iw * (p - x0) / (x1 - x0); };
  const auto Y = [&](double v) { return kTop + ih * (hi - v) / (hi - lo); };
  std::string s = "<svg id=\"weights\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                  number(kPlotW) + " " + number(kPlotH) + "\" width=\"" + number(kPlotW) +
                  "\" height=\"" + number(kPlotH) + "\" role=\"img\">";
  s += "<title>Weights of the leading components in each frame</title>";
  for (const double t : linear_ticks(lo, hi)) {
    s += "<line class=\"grid\" x1=\"" + number(kLeft) + "\" x2=\"" + number(kPlotW - kRight) +
         "\" y1=\"" + number(Y(t)) + "\" y2=\"" + number(Y(t)) + "\"/>";
    s += "<text class=\"tick\" x=\"" + number(kLeft - 6) + "\" y=\"" + number(Y(t) + 4) +
         "\" text-anchor=\"end\">" + tick_text(t) + "</text>";
  }
  for (const double t : linear_ticks(x0, x1)) {
    s += "<text class=\"tick\" x=\"" + number(X(t)) + "\" y=\"" + number(kTop + ih + 16) +
         "\" text-anchor=\"middle\">" + tick_text(t) + "</text>";
  }
  // Past 400 frames each line is thinned to the mean of runs of frames.
  const std::size_t run = std::max<std::size_t>(1, (n + 399) / 400);
  for (std::size_t k = 0; k < lines; ++k) {
    std::string points;
    // 1000 frames give a run of (1000 + 399) / 400 = 3 and so 334 points, the last of them from
    // one frame only; hence the cut at n and the division by the real count. Positions are
    // averaged along with the weights, which puts each point in the middle of its run.
    for (std::size_t j = 0; j < n; j += run) {
      const std::size_t e = std::min(n, j + run);
      double p = 0.0;
      double w = 0.0;
      for (std::size_t i = j; i < e; ++i) {
        p += positions[i];
        w += weights.at(i, k);
      }
      const auto count = static_cast<double>(e - j);
      points += number(X(p / count)) + "," + number(Y(w / count)) + " ";
    }
    s += "<polyline class=\"line\" stroke=\"" + std::string(kLineColours[k % 6]) + "\" points=\"" +
         points + "\"/>";
    s += "<text class=\"legend\" fill=\"" + std::string(kLineColours[k % 6]) + "\" x=\"" +
         number(kPlotW - kRight - 8) + "\" y=\"" + number(kTop + 14 + 16 * static_cast<double>(k)) +
         "\" text-anchor=\"end\">component " + std::to_string(k + 1) + "</text>";
  }
  s += "<text class=\"label\" x=\"" + number(kLeft + iw / 2) + "\" y=\"" + number(kPlotH - 6) +
       "\" text-anchor=\"middle\">frame position" +
       (run > 1 ? " (means of " + std::to_string(run) + " frames)" : std::string()) + "</text>";
  s += "</svg>";
  return s;
}

// The class names are those that the SVG functions and html_report_text write. A figure is
// position:relative because the script moves the marker into it and places it by the image's
// offset there. The 220px width is only for display: clicks are scaled back to pixels with the
// image's actual width and height.
constexpr std::string_view kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#222;background:#fafafa}
h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:28px 0 8px}
.note{color:#555;max-width:60em}
#sheet{display:flex;flex-wrap:wrap;gap:14px}
figure{margin:0;background:#fff;border:1px solid #ddd;padding:6px;position:relative}
figure img{display:block;width:220px;image-rendering:pixelated;cursor:crosshair}
figcaption{font-size:13px;margin-top:4px}
svg{background:#fff;border:1px solid #ddd;max-width:100%;height:auto}
.grid{stroke:#e3e3e3}.tick,.label{font-size:12px;fill:#444}.legend{font-size:12px}
.bar{fill:#1f6fb4}.left{fill:none;stroke:#d9531e;stroke-width:2}
.line{fill:none;stroke-width:1.5}
table{border-collapse:collapse;background:#fff;font-variant-numeric:tabular-nums}
td,th{border:1px solid #ddd;padding:2px 8px;text-align:right}
.plots{display:flex;flex-wrap:wrap;gap:18px;align-items:flex-start}
#pixel-plot{background:#fff;border:1px solid #ddd}
.key span{display:inline-block;margin-right:14px}
)";

// The pixel view: the series of a clicked pixel, its rebuild from the first k components and
// the residual, from the components, means and weights held in the page.
constexpr std::string_view kScript = R"(
'use strict';
const meta = JSON.parse(document.getElementById('meta').textContent);
function floats(id, Type) {
  const text = document.getElementById(id).textContent.trim();
  if (text === '') return new Type(0);
  const bin = atob(text);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; ++i) bytes[i] = bin.charCodeAt(i);
  return new Type(bytes.buffer);
}
const comps = floats('components', Float32Array);
const means = floats('means', Float64Array);
const pscale = floats('position-scale', Float64Array);
const weights = floats('frame-weights', Float64Array);
const W = meta.width, H = meta.height, P = W * H, n = meta.positions.length, K = meta.held;
const kInput = document.getElementById('k');
let chosen = null;

function pixelSeries(q, k) {
  const series = [], rebuilt = [];
  for (let j = 0; j < n; ++j) {
    let all = 0, part = 0;
    for (let c = 0; c < K; ++c) {
      const v = weights[j * K + c] * comps[c * P + q];
      all += v;
      if (c < k) part += v;
    }
    const s = pscale.length ? pscale[q] : 1;
    const off = meta.frame_offset.length ? meta.frame_offset[j] : 0;
    const sc = meta.frame_scale.length ? meta.frame_scale[j] : 1;
    series.push(off + sc * (means[q] + s * all));
    rebuilt.push(off + sc * (means[q] + s * part));
  }
  return {series, rebuilt, residual: series.map((v, j) => v - rebuilt[j])};
}

function draw(canvas, lines) {
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, l = 70, r = 12, t = 12, b = 30;
  ctx.clearRect(0, 0, w, h);
  let lo = Infinity, hi = -Infinity;
  for (const line of lines) for (const v of line.values) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  if (!(hi > lo)) { hi = lo + 1; lo -= 1; }
  const x0 = meta.positions[0], x1 = n > 1 ? meta.positions[n - 1] : x0 + 1;
  const X = p => l + (w - l - r) * (p - x0) / (x1 - x0);
  const Y = v => t + (h - t - b) * (hi - v) / (hi - lo);
  ctx.font = '12px sans-serif'; ctx.fillStyle = '#444'; ctx.strokeStyle = '#e3e3e3';
  for (let i = 0; i <= 4; ++i) {
    const v = lo + (hi - lo) * i / 4, y = Y(v);
    ctx.beginPath(); ctx.moveTo(l, y); ctx.lineTo(w - r, y); ctx.stroke();
    ctx.textAlign = 'right'; ctx.fillText(v.toPrecision(4), l - 6, y + 4);
  }
  ctx.textAlign = 'center';
  ctx.fillText(String(x0), X(x0), h - 10); ctx.fillText(String(x1), X(x1), h - 10);
  ctx.fillText('frame position', (l + w - r) / 2, h - 10);
  for (const line of lines) {
    ctx.strokeStyle = line.colour; ctx.lineWidth = line.width; ctx.beginPath();
    line.values.forEach((v, j) => { const x = X(meta.positions[j]), y = Y(v); j ? ctx.lineTo(x, y) : ctx.moveTo(x, y); });
    ctx.stroke();
  }
  ctx.lineWidth = 1;
}

function show() {
  if (!chosen) return;
  const {x, y} = chosen, q = y * W + x;
  const k = Math.max(0, Math.min(K, Math.round(Number(kInput.value) || 0)));
  const title = document.getElementById('pixel-title');
  const table = document.getElementById('pixel-table');
  if (!Number.isFinite(comps[q])) {
    title.textContent = 'Pixel (' + x + ', ' + y + ') is not analysed.';
    table.textContent = '';
    return;
  }
  if (K === 0) {
    title.textContent = 'The frames are too large for the page to hold their values: no pixel view.';
    return;
  }
  const d = pixelSeries(q, k);
  title.textContent = 'Pixel (' + x + ', ' + y + '): ' + meta.series_text + ', rebuilt from the first ' + k + ' of ' + K + ' components, and the residual';
  draw(document.getElementById('pixel-plot'), [
    {values: d.series, colour: '#222', width: 2},
    {values: d.rebuilt, colour: '#1f6fb4', width: 1.5},
  ]);
  draw(document.getElementById('residual-plot'), [{values: d.residual, colour: '#d9531e', width: 1.5}]);
  const rows = ['<tr><th>position</th><th>frame</th><th>series</th><th>rebuilt</th><th>residual</th></tr>'];
  for (let j = 0; j < n; ++j) {
    rows.push('<tr><td>' + meta.positions[j] + '</td><td>' + meta.names[j].replace(/&/g, '&amp;').replace(/</g, '&lt;') + '</td><td>' + d.series[j].toPrecision(9) + '</td><td>' + d.rebuilt[j].toPrecision(9) + '</td><td>' + d.residual[j].toPrecision(4) + '</td></tr>');
  }
  table.innerHTML = rows.join('');
  document.getElementById('pixel-view').dataset.pixel = x + ',' + y;
  const mark = document.getElementById('marker');
  mark.hidden = false;
}

function choose(img, x, y) {
  chosen = {x, y};
  const mark = document.getElementById('marker');
  img.parentElement.appendChild(mark);
  mark.style.left = (img.offsetLeft + (x + 0.5) * img.clientWidth / W - 5) + 'px';
  mark.style.top = (img.offsetTop + (y + 0.5) * img.clientHeight / H - 5) + 'px';
  show();
}
for (const img of document.querySelectorAll('img.component')) {
  img.addEventListener('click', e => {
    const x = Math.min(W - 1, Math.max(0, Math.floor(e.offsetX * W / img.clientWidth)));
    const y = Math.min(H - 1, Math.max(0, Math.floor(e.offsetY * H / img.clientHeight)));
    choose(img, x, y);
  });
}
kInput.addEventListener('input', show);
// At first the pixel farthest from 0 in the second component (the first when alone).
(function () {
  const k = Math.min(1, meta.shown - 1, K - 1);
  if (k < 0) return;
  let best = -1, q = 0;
  for (let i = 0; i < P; ++i) {
    const v = Math.abs(comps[k * P + i]);
    if (v > best) { best = v; q = i; }
  }
  const img = document.querySelectorAll('img.component')[k];
  const pick = () => choose(img, q % W, Math.floor(q / W));
  if (img.complete) pick(); else img.addEventListener('load', pick);
})();
)";

}  // namespace

namespace detail {

// Standard base64 with "=" padding, the form that both the data URLs and the script's atob read.
// Every three bytes become four characters, and a partial group at the end still takes four, which
// is the size reserved.
std::string base64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits that are cut into four groups of 6 from the top: 4d 61 6e gives 19,
    // 22, 5 and 46, which is "TWFu".
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    s += kAlphabet[(v >> 18) & 63];
    s += kAlphabet[(v >> 12) & 63];
    s += kAlphabet[(v >> 6) & 63];
    s += kAlphabet[v & 63];
  }
  // One or two bytes are left over, and the missing low bits are taken as 0. A lone 4d gives
  // "TQ==", and 4d 61 gives "TWE=".
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (two ? uint32_t{bytes[i + 1]} << 8 : 0u);
    s += kAlphabet[(v >> 18) & 63];
    s += kAlphabet[(v >> 12) & 63];
    s += two ? kAlphabet[(v >> 6) & 63] : '=';
    s += '=';
  }
  return s;
}

}  // namespace detail

std::string html_report_text(const HtmlReport& r) {
  const std::size_t P = r.width * r.height;
  const std::size_t n = r.positions.size();
  // Counts whole images only, and an image without pixels counts as none, which avoids a division
  // by 0. The two limits below rest on it, so that every later read of r.components stays within
  // the array.
  const std::size_t images = P > 0 ? r.components.size() / P : 0;
  const std::size_t held = std::min({r.held, images, r.weights.cols});
  const std::size_t shown = std::min(r.shown, images);
  const double total = positive_sum(r.eigenvalues);
  std::vector<double> shares(r.eigenvalues.size());
  for (std::size_t k = 0; k < shares.size(); ++k) {
    // The same rule as in the eigenvalue CSV: values that are not positive have a share of 0, and
    // so does everything when the total is 0.
    shares[k] = total > 0.0 && r.eigenvalues[k] > 0.0 ? r.eigenvalues[k] / total : 0.0;
  }
  // The table goes five components past the requested images and has at least 10 rows, as far as
  // there are eigenvalues: 8 requested of 100 give 13 rows, 3 give 10. Every captioned component
  // with an eigenvalue is among these rows, so one count of decimals serves captions and table
  // alike.
  const std::size_t rows =
      std::min<std::size_t>(shares.size(), std::max<std::size_t>(r.shown + 5, 10));
  const int decimals = share_decimals(std::span<const double>(shares.data(), rows));
  // The series are the frames themselves when the held components carry all the variance.
  double beyond = 0.0;
  for (std::size_t k = held; k < r.eigenvalues.size(); ++k)
    beyond += std::max(r.eigenvalues[k], 0.0);
  // The variance of n frames lies in at most n components, so holding that many is enough.
  // Otherwise the eigenvalues past the held ones must add up to no more than rounding: with 6, 3
  // and 1 and two held, 1 is left of 10, and the page says that its series is a rebuild.
  const bool exact = held >= n || beyond <= total * 1e-12;

  std::string s = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  s += "<title>Components of " + escaped(r.title) + "</title>\n<style>";
  s += kStyle;
  s += "</style></head><body>\n";
  s += "<h1>Components of " + escaped(r.title) + "</h1>\n";
  s += "<p class=\"note\">" + std::to_string(n) + " frames of " + std::to_string(r.width) + " x " +
       std::to_string(r.height) + " pixels, " + std::to_string(shown) +
       " component images. Click any pixel of a component to see its series below.</p>\n";

  s += "<h2>Components</h2>\n<div id=\"sheet\">\n";
  double cumulative = 0.0;
  for (std::size_t k = 0; k < shown; ++k) {
    cumulative += k < shares.size() ? shares[k] : 0.0;
    const std::span<const float> values(r.components.data() + k * P, P);
    const std::vector<uint8_t> levels = stretch_levels(values, r.stretch);
    const PNGDataResult png = grey_png_data(levels, r.width, r.height);
    const std::string share = k < shares.size() ? fixed(shares[k] * 100.0, decimals) : "0";
    s += "<figure><img class=\"component\" data-k=\"" + std::to_string(k + 1) +
         "\" alt=\"component " + std::to_string(k + 1) + "\" src=\"data:image/png;base64," +
         detail::base64(png.bytes) + "\"><figcaption>" + std::to_string(k + 1) + ": " + share +
         " % (cumulative " + fixed(cumulative * 100.0, decimals) + " %)</figcaption></figure>\n";
  }
  s += "</div>\n";

  s += "<section id=\"pixel-view\" data-pixel=\"\">\n<h2>Pixel</h2>\n";
  // The field starts at the number of images shown, but at least 1 and no more than are held: 8
  // shown and 20 held start at 8. The max attribute does not stop other numbers being typed, so
  // the script clamps the value again.
  s += "<p><label>Rebuild from the first <input id=\"k\" type=\"number\" min=\"0\" max=\"" +
       std::to_string(held) + "\" value=\"" +
       std::to_string(std::min<std::size_t>(held, std::max<std::size_t>(shown, 1))) +
       "\"> components</label> (of " + std::to_string(held) + " held).</p>\n";
  s += "<p id=\"pixel-title\">Click a pixel of any component above.</p>\n";
  s += "<p class=\"key\"><span style=\"color:#222\">&#9644; series</span><span "
       "style=\"color:#1f6fb4\">&#9644; rebuilt</span><span style=\"color:#d9531e\">&#9644; "
       "residual (below)</span></p>\n";
  s += "<canvas id=\"pixel-plot\" width=\"900\" height=\"260\"></canvas><br>\n";
  s += "<canvas id=\"residual-plot\" width=\"900\" height=\"160\"></canvas>\n";
  s += "<details><summary>Values</summary><table id=\"pixel-table\"></table></details>\n";
  if (held == 0) {
    s += "<p class=\"note\">Frames of " + std::to_string(P) +
         " pixels are too large for the page to "
         "hold their values (" +
         std::to_string(kHtmlComponentBudget >> 20) + " MB at most): it has no pixel view.</p>\n";
  } else if (!exact) {
    s += "<p class=\"note\">The page holds " + std::to_string(held) + " of " + std::to_string(n) +
         " components (" + std::to_string(kHtmlComponentBudget >> 20) +
         " MB of float values at most): the series shown is rebuilt from those " +
         std::to_string(held) + ", not read from the frames.</p>\n";
  }
  // One marker serves all images; the script moves it into the clicked figure. With its borders it
  // is 10px wide, which is why the script subtracts 5 to centre it. pointer-events:none lets a
  // click on the marker reach the image below.
  s += "<span id=\"marker\" hidden style=\"position:absolute;width:8px;height:8px;border:1px "
       "solid #f33;box-shadow:0 0 0 1px #fff;pointer-events:none\"></span>\n";
  s += "</section>\n";

  s += "<h2>Variance</h2>\n<div class=\"plots\">\n" + scree_svg(shares);
  s += "<table id=\"shares\"><tr><th>component</th><th>eigenvalue</th><th>share %</th>"
       "<th>cumulative %</th></tr>";
  cumulative = 0.0;
  for (std::size_t k = 0; k < rows; ++k) {
    cumulative += shares[k];
    s += "<tr><td>" + std::to_string(k + 1) + "</td><td>" + tick_text(r.eigenvalues[k]) +
         "</td><td>" + fixed(shares[k] * 100.0, decimals) + "</td><td>" +
         fixed(cumulative * 100.0, decimals) + "</td></tr>";
  }
  s += "</table></div>\n<p class=\"note\">Bars: the share of each component. Line: the share "
       "the components up to it leave unexplained. Both on one log scale.</p>\n";

  s += "<h2>Weights</h2>\n" + weights_svg(r.weights, r.positions, std::min<std::size_t>(shown, 4)) +
       "\n";

  // The data of the pixel view.
  s += "<script type=\"application/json\" id=\"meta\">{\"width\":" + std::to_string(r.width) +
       ",\"height\":" + std::to_string(r.height) + ",\"held\":" + std::to_string(held) +
       ",\"shown\":" + std::to_string(shown) + ",\"series_text\":" +
       json_string(exact ? "the series" : "the series rebuilt from every held component") +
       ",\"positions\":[";
  for (std::size_t j = 0; j < n; ++j) s += (j ? "," : "") + std::to_string(r.positions[j]);
  s += "],\"names\":[";
  for (std::size_t j = 0; j < n; ++j) {
    // A frame without a name gets an empty string: the script calls replace on names[j] for each
    // of the n frames and would fail on a missing entry.
    s += (j ? "," : "") + json_string(j < r.names.size() ? r.names[j] : std::string());
  }
  s += "],\"frame_offset\":[";
  // An empty list is meaningful here and below: the script then uses an offset of 0 and a scale of
  // 1. A list that is not empty is indexed by frame, so it needs one value for each position.
  for (std::size_t j = 0; j < r.frame_offset.size(); ++j)
    s += (j ? "," : "") + number(r.frame_offset[j]);
  s += "],\"frame_scale\":[";
  for (std::size_t j = 0; j < r.frame_scale.size(); ++j)
    s += (j ? "," : "") + number(r.frame_scale[j]);
  s += "]}</script>\n";
  // The script reads weights[j * K + c] with K = held, so the rows are repacked to exactly that
  // width: with 3 held, component 1 of frame 2 is at 7. The weight matrix may have more columns,
  // and frames it lacks keep weights of 0.
  std::vector<double> w(n * held);
  for (std::size_t j = 0; j < n && j < r.weights.rows; ++j) {
    for (std::size_t k = 0; k < held && k < r.weights.cols; ++k)
      w[j * held + k] = r.weights.at(j, k);
  }
  // The first held images one after another, which the script addresses as comps[c * P + q] for
  // pixel q = y * W + x.
  s += "<script type=\"text/plain\" id=\"components\">" +
       base64_of(std::span<const float>(r.components.data(), held * P)) + "</script>\n";
  // The script reads means[q] with no fallback, so r.means needs a value for every pixel. The
  // position scale that follows may be empty and then counts as 1 everywhere.
  s += "<script type=\"text/plain\" id=\"means\">" + base64_of(std::span<const double>(r.means)) +
       "</script>\n";
  s += "<script type=\"text/plain\" id=\"position-scale\">" +
       base64_of(std::span<const double>(r.position_scale)) + "</script>\n";
  s += "<script type=\"text/plain\" id=\"frame-weights\">" + base64_of(std::span<const double>(w)) +
       "</script>\n";
  s += "<script>";
  // Goes in unescaped, because a script element is raw text. The literal must therefore never
  // contain its own closing tag, even inside a JavaScript string, or the script would end there.
  s += kScript;
  s += "</script>\n</body></html>\n";
  return s;
}

// The whole page is built in memory before anything is written, and the span only views the text,
// which therefore has to live until the store returns.
ErrorCluster WriteHtmlReportFile(const std::filesystem::path& path, const HtmlReport& report) {
  const std::string text = html_report_text(report);
  return store_output_file(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
      "Write HTML File");
}

}  // namespace pca
