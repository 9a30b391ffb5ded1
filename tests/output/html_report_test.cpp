/*
 * Checks the HTML report, a single page that carries its images and data inside itself.
 * small_report builds a small input, html_report_text turns it into the page, and the tests search
 * the text for what must and must not be there. The base64 encoder used for embedded bytes and the
 * limit on held components are tested on their own.
 */
#include "output/html_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace pca {
namespace {

struct Base64Case {
  std::string bytes;
  std::string text;
};

TEST(html_report_test, base64_of_every_tail_length) {
  // One byte left over ends in two equals signs, two bytes in one: "f" is 0x66, whose bits split
  // into 25 and 32, giving "Zg==". The last case has bytes above 127, which a signed char would
  // spoil.
  const Base64Case cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                              {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(detail::base64(bytes), c.text);
  }
  // Zero bytes need a vector, as a string made from a literal ends at the first one.
  const std::vector<uint8_t> nul{0, 0, 0};
  EXPECT_EQ(detail::base64(nul), "AAAA");
}

TEST(html_report_test, held_components_stay_within_the_budget_but_one_at_least) {
  EXPECT_EQ(html_held_components(20, 640 * 512), 20u);
  const std::size_t big = 4096 * 4096;  // 64 MB a component
  // A single component of this size is over the budget, so none is held.
  EXPECT_EQ(html_held_components(300, big), 0u);
  // Whole components that fit at 4 bytes a pixel, rounded down; asking for 1000 must be cut to
  // this number.
  const std::size_t fit = kHtmlComponentBudget / (320 * 256 * sizeof(float));
  EXPECT_EQ(html_held_components(1000, 320 * 256), fit);
  // An image without pixels takes no room, so all three are held and nothing is divided by its
  // size of 0.
  EXPECT_EQ(html_held_components(3, 0), 3u);
}

// 3 frames of a 3 x 2 image, two components; one pixel not analysed.
HtmlReport small_report() {
  HtmlReport r;
  r.title = "plate <1> & \"2\"";
  r.width = 3;
  r.height = 2;
  r.shown = 2;
  r.held = 2;
  // Six pixels per component, one component after the other; the NaN in the last pixel of both
  // marks the one not analysed.
  r.components = {1,  2, 3, 4, 5,  std::numeric_limits<float>::quiet_NaN(),
                  -1, 0, 1, 0, -1, std::numeric_limits<float>::quiet_NaN()};
  r.means = {10, 11, 12, 13, 14, 15};
  r.weights = RealMatrix(3, 2);
  r.weights.data = {0.5, 0.1, -0.2, 0.7, -0.3, -0.8};
  r.positions = {4, 5, 6};
  r.names = {"a.png", "b</script>.png", "c.png"};
  // These add up to 100, so an eigenvalue is also its share in percent.
  r.eigenvalues = {99.99658, 0.00342, 0.0};
  return r;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(html_report_test, page_holds_the_images_shares_and_data_safely) {
  const std::string page = html_report_text(small_report());
  EXPECT_EQ(count_of(page, "<img class=\"component\""), 2u);
  EXPECT_EQ(count_of(page, "data:image/png;base64,iVBORw0KGgo"), 2u);  // PNG signatures
  // Title escaped, names never close the data element early.
  EXPECT_NE(page.find("plate &lt;1&gt; &amp; &quot;2&quot;"), std::string::npos);
  EXPECT_EQ(page.find("b</script>"), std::string::npos);
  EXPECT_NE(page.find("b\\u003c/script\\u003e.png"), std::string::npos);
  // Share and cumulative share with the same decimals: 99.99658 % is not shown as 100.
  EXPECT_NE(page.find("1: 99.99658 % (cumulative 99.99658 %)"), std::string::npos);
  EXPECT_NE(page.find("2: 0.00342 % (cumulative 100.00000 %)"), std::string::npos);
  // Nothing is fetched from elsewhere.
  EXPECT_EQ(page.find("http://", page.find("<body>")), page.find("http://www.w3.org/2000/svg"));
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find(" src=\"http"), std::string::npos);
}

TEST(html_report_test, page_says_when_its_series_are_rebuilt_from_fewer_components) {
  HtmlReport r = small_report();
  EXPECT_EQ(html_report_text(r).find("not read from the frames"), std::string::npos);
  // Now the third component has a share of 10 %, so two held components no longer rebuild the
  // series in full and the page must say so. Before, the third eigenvalue was 0 and nothing was
  // lost.
  r.eigenvalues = {60, 30, 10};
  EXPECT_NE(html_report_text(r).find("holds 2 of 3 components"), std::string::npos);
  // Fewer held than shown: every image on the sheet, the values of the first one alone.
  r.held = 1;
  const std::string page = html_report_text(r);
  EXPECT_EQ(count_of(page, "<img class=\"component\""), 2u);
  EXPECT_NE(page.find("holds 1 of 3 components"), std::string::npos);
  EXPECT_NE(page.find("\"held\":1,"), std::string::npos);
  // With no values held the pixel view goes, but both images must stay.
  r.held = 0;
  EXPECT_NE(html_report_text(r).find("it has no pixel view"), std::string::npos);
  EXPECT_EQ(count_of(html_report_text(r), "<img class=\"component\""), 2u);
}

}  // namespace
}  // namespace pca
