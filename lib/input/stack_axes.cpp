/*
 * Works out from a TIFF's description text how its pages spread over channels, z-slices and time,
 * and which pages make up the chosen time series. Parsing recognises ImageJ's key=value lines or
 * an OME Pixels element and turns the sizes into strides, the distance in pages between neighbours
 * along each axis. Picking then combines those strides with the user's channel and slice to list
 * one page per time point. A description of neither kind leaves all pages as frames.
 */
#include "input/stack_axes.h"

#include <optional>
#include <string_view>

#include "input/frame_pixels.h"

namespace pca {
namespace {

using detail::frame_error;

// Accepts digits only: no sign, space or decimal point. The limit of 12 digits keeps the value far
// below the 64-bit range, so the multiplication cannot overflow.
std::optional<uint64_t> whole_number(std::string_view s) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The value of ImageJ's "key=value" line, or nothing.
std::optional<std::string_view> imagej_value(std::string_view text, std::string_view key) {
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t end = text.find('\n', p);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(p, end - p);
    // Lines may end in CR LF; without this the value would keep a stray CR and fail as a number.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The '=' must follow the key directly, so a longer key that merely begins with the same
    // letters does not match. The first matching line wins.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
    p = end + 1;
  }
  return std::nullopt;
}

// The value of attribute `key` inside the element text `element` ("<Pixels ... >").
std::optional<std::string_view> xml_attribute(std::string_view element, std::string_view key) {
  std::size_t p = 0;
  while ((p = element.find(key, p)) != std::string_view::npos) {
    // White space must come before the name, so a search for SizeZ does not stop at the tail of
    // PhysicalSizeZ.
    const bool starts = p > 0 && (element[p - 1] == ' ' || element[p - 1] == '\n' ||
                                  element[p - 1] == '\t' || element[p - 1] == '\r');
    std::size_t q = p + key.size();
    while (q < element.size() && element[q] == ' ') ++q;
    if (starts && q < element.size() && element[q] == '=') {
      ++q;
      while (q < element.size() && element[q] == ' ') ++q;
      if (q < element.size() && (element[q] == '"' || element[q] == '\'')) {
        // The value ends at the same kind of quote that opened it, so the other kind may appear
        // inside. A value that is never closed counts as absent.
        const std::size_t close = element.find(element[q], q + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return element.substr(q + 1, close - q - 1);
      }
    }
    p += key.size();
  }
  return std::nullopt;
}

// The text of the first Pixels element, with or without a namespace prefix.
std::optional<std::string_view> pixels_element(std::string_view text) {
  std::size_t p = 0;
  while ((p = text.find("Pixels", p)) != std::string_view::npos) {
    // Accepts "<Pixels" as well as "<OME:Pixels"; a closing tag has '/' before the name and is
    // passed over.
    const bool opens = p > 0 && (text[p - 1] == '<' || text[p - 1] == ':');
    const bool whole = p + 6 < text.size() && (text[p + 6] == ' ' || text[p + 6] == '\n' ||
                                               text[p + 6] == '\t' || text[p + 6] == '\r');
    if (opens && whole) {
      const std::size_t end = text.find('>', p);
      if (end == std::string_view::npos) return std::nullopt;
      // Starts right after the name, so the text begins with white space. xml_attribute needs that
      // to recognise the first attribute.
      return text.substr(p + 6, end - p - 6);
    }
    p += 6;
  }
  return std::nullopt;
}

FrameError bad_axes(const std::string& name, const std::string& why) {
  return frame_error(FrameErrorCode::corrupt, name, why);
}

std::string axes_text(const StackAxes& a) {
  return std::to_string(a.channels) + " channels x " + std::to_string(a.slices) + " z-slices x " +
         std::to_string(a.frames) + " frames";
}

}  // namespace

// Fills in the axes and then checks that they account for every page. Whoever calls it must look
// at the error first: after a mismatch the axes are still filled with the declared sizes.
StackAxesRead parse_stack_axes(const std::string& description, uint32_t pages,
                               const std::string& name) {
  StackAxesRead out;
  StackAxes& a = out.axes;
  const std::string_view text = description;
  // Set first, so that the early returns below leave every page on the time axis.
  a.frames = pages;
  if (text.starts_with("ImageJ=")) {
    const auto channels = imagej_value(text, "channels");
    const auto slices = imagej_value(text, "slices");
    const auto frames = imagej_value(text, "frames");
    const auto hyper = imagej_value(text, "hyperstack");
    // A plain ImageJ stack says only "slices=": its images are read as frames.
    if (!channels && !frames && !(hyper && *hyper == "true")) return out;
    // An axis that is not mentioned has size 1, but one that is mentioned with an unreadable value
    // stays empty and is refused below.
    std::optional<uint64_t> c = channels ? whole_number(*channels) : uint64_t{1};
    std::optional<uint64_t> z = slices ? whole_number(*slices) : uint64_t{1};
    std::optional<uint64_t> t = frames ? whole_number(*frames) : uint64_t{1};
    if (!c || !z || !t || *c == 0 || *z == 0 || *t == 0) {
      out.error = bad_axes(name, "its ImageJ description declares axes that cannot be read");
      return out;
    }
    a.source = "ImageJ";
    a.channels = static_cast<uint32_t>(*c);
    a.slices = static_cast<uint32_t>(*z);
    a.frames = static_cast<uint32_t>(*t);
    // ImageJ keeps the channels of a slice together, the slices of a frame together.
    a.channel_stride = 1;
    a.slice_stride = *c;
    // With 2 channels, 5 slices and 10 frames the strides are 1, 2 and 10, and the file must hold
    // 100 pages.
    a.frame_stride = *c * *z;
  } else if (const auto pixels = pixels_element(text);
             pixels && text.find("<OME") != std::string_view::npos) {
    const auto order = xml_attribute(*pixels, "DimensionOrder");
    const auto sc = xml_attribute(*pixels, "SizeC");
    const auto sz = xml_attribute(*pixels, "SizeZ");
    const auto st = xml_attribute(*pixels, "SizeT");
    std::optional<uint64_t> c = sc ? whole_number(*sc) : uint64_t{1};
    std::optional<uint64_t> z = sz ? whole_number(*sz) : uint64_t{1};
    std::optional<uint64_t> t = st ? whole_number(*st) : uint64_t{1};
    // Five characters that start with XY and contain C, Z and T leave exactly one place for each,
    // so the last branch of the loop below can only be T.
    const bool order_ok = order && order->size() == 5 && order->starts_with("XY") &&
                          order->find('C') != std::string_view::npos &&
                          order->find('Z') != std::string_view::npos &&
                          order->find('T') != std::string_view::npos;
    if (!c || !z || !t || *c == 0 || *z == 0 || *t == 0 || !order_ok) {
      out.error = bad_axes(name, "its OME description declares axes that cannot be read");
      return out;
    }
    // Colour channels kept as the samples of each page are no planes of their own.
    if (*c * *z * *t != pages && *z * *t == pages) c = 1;
    a.source = "OME";
    a.channels = static_cast<uint32_t>(*c);
    a.slices = static_cast<uint32_t>(*z);
    a.frames = static_cast<uint32_t>(*t);
    uint64_t stride = 1;
    // The axis named first after XY varies fastest. For XYZCT with 5 slices, 2 channels and 10
    // frames, the slice stride is 1, the channel stride 5 and the frame stride 10.
    for (std::size_t k = 2; k < 5; ++k) {
      const char axis = (*order)[k];
      uint64_t size = 1;
      if (axis == 'C') {
        a.channel_stride = stride;
        size = *c;
      } else if (axis == 'Z') {
        a.slice_stride = stride;
        size = *z;
      } else {
        a.frame_stride = stride;
        size = *t;
      }
      stride *= size;
    }
  } else {
    return out;
  }
  const uint64_t planes = uint64_t{a.channels} * a.slices * a.frames;
  if (planes != pages) {
    out.error = bad_axes(name, "its " + a.source + " description declares " + axes_text(a) + " = " +
                                   std::to_string(planes) + " images, but it holds " +
                                   std::to_string(pages) + " pages");
  }
  return out;
}

// Demands a choice only for axes longer than 1, so an ordinary time series needs no options. The
// pages come out in time order.
PagePick pick_pages(const StackAxes& a, uint32_t pages, const StackFileOptions& options,
                    const std::string& name) {
  PagePick out;
  const bool many_c = a.channels > 1 && !options.channel;
  const bool many_z = a.slices > 1 && !options.slice;
  // Both missing choices go into one message, so the user learns of them together.
  if (many_c || many_z) {
    std::string pick;
    if (many_c) pick = "--stack-channel N (0 to " + std::to_string(a.channels - 1) + ")";
    if (many_z) {
      pick += (pick.empty() ? "" : " and ");
      pick += "--slice N (0 to " + std::to_string(a.slices - 1) + ")";
    }
    out.error = frame_error(FrameErrorCode::unsupported, name,
                            "is an " + a.source + " hyperstack of " + axes_text(a) +
                                "; frames are its time axis: choose one with " + pick);
    return out;
  }
  const uint32_t c = options.channel.value_or(0);
  const uint32_t z = options.slice.value_or(0);
  // Index 0 is valid on an axis of size 1. If both indices are too large, the channel is the one
  // reported.
  if (c >= a.channels || z >= a.slices) {
    const bool channel = c >= a.channels;
    out.error = frame_error(
        FrameErrorCode::unsupported, name,
        std::string(channel ? "--stack-channel " : "--slice ") + std::to_string(channel ? c : z) +
            " is past its " + std::to_string(channel ? a.channels : a.slices) +
            (channel ? " channel" : " z-slice") +
            ((channel ? a.channels : a.slices) > 1 ? "s" : "") + " (counted from 0)");
    return out;
  }
  out.pages.reserve(a.frames);
  for (uint64_t t = 0; t < a.frames; ++t) {
    // With strides 1, 2 and 10, channel 1, slice 2 and time 3 give page 1 + 4 + 30 = 35.
    const uint64_t page = c * a.channel_stride + z * a.slice_stride + t * a.frame_stride;
    if (page >= pages) {
      out.error = bad_axes(name, "its axes point past its last page");
      // Drops the pages gathered so far, so an error never comes with a partial list.
      out.pages.clear();
      return out;
    }
    out.pages.push_back(static_cast<uint32_t>(page));
  }
  return out;
}

}  // namespace pca
