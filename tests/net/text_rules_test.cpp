/*
 * Checks the text rules around the network code without a server: Base64, names and filters for
 * saved exports, status texts, UTF-8 repair, method names and request headers. Inputs and expected
 * outputs stand side by side, mainly in tables, with byte escapes where the exact encoding
 * matters. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "net/base64.h"
#include "net/export_download.h"
#include "net/http_bridge.h"
#include "net/http_client.h"

namespace tovelin::net {
namespace {

// Refused are missing or misplaced padding, text after the padding, characters outside the
// standard alphabet, spaces, and leftover bits that are not zero. "Zh==" is such a case: it would
// yield the same byte as "Zg==", so accepting it would give one value two spellings.
TEST(Base64, DecodesStandardPaddedTextOnly) {
  const std::pair<const char*, const char*> good[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"+/+/", "\xFB\xFF\xBF"},
  };
  for (const auto& [text, bytes] : good) {
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes) << text;
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm-v", "Zh==", "Zm9=",
                          "Z=g=", "Zm 9v"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Base64, EncodesPaddedInOneLineAndRoundTrips) {
  const std::pair<std::string, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  // The span only borrows the string's bytes, so the string must outlive its use.
  auto bytes_of = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes_of(bytes)), text);
  std::string all;
  // Multiplying by 7 runs through all 256 byte values in each block of 256. The 769 bytes are one
  // more than a multiple of three, so the end needs padding, and the text is long enough for a
  // line-wrapping encoder to break it.
  for (int i = 0; i < 3 * 256 + 1; ++i) all += static_cast<char>(i * 7);
  const std::string encoded = base64_encode(bytes_of(all));
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(base64_decode(encoded).value(), all);
}

TEST(ExportFileName, MakesTheSuggestedNameSafe) {
  // Only the part after the last slash or backslash counts. White space is trimmed before leading
  // dots are removed, which is why "  . report.txt  " keeps one space in front. A name with
  // nothing left becomes export.bin.
  const std::pair<std::string, std::string> cases[] = {
      {"folder/sub\\c:d?.txt", "c_d_.txt"},
      {"...hidden", "hidden"},
      {"   ", "export.bin"},
      {"meeting/", "export.bin"},
      {"", "export.bin"},
      {"a\"b*c<d>e|f.docx", "a_b_c_d_e_f.docx"},
      {"tab\there\x7F.srt", "tab_here_.srt"},
      {"x\xC2\x85y.txt", "x_y.txt"},
      {"  . report.txt  ", " report.txt"},
      {"\xE2\x80\x83" "name.txt" "\xE3\x80\x80", "name.txt"},
      {"\xD7\xA1\xD7\x99\xD7\x9B\xD7\x95\xD7\x9D.docx", "\xD7\xA1\xD7\x99\xD7\x9B\xD7\x95\xD7\x9D.docx"},
  };
  for (const auto& [suggested, expected] : cases) {
    EXPECT_EQ(export_file_name(suggested), expected) << suggested;
  }
  // 250 characters keep their first 180, counted in characters, not bytes.
  std::string long_name;
  for (int i = 0; i < 245; ++i) long_name += "\xD7\x90";
  long_name += ".docx";
  std::string expected;
  for (int i = 0; i < 180; ++i) expected += "\xD7\x90";
  EXPECT_EQ(export_file_name(long_name), expected);
  // The cut at 180 characters also removes ".docx", so the filter falls back to bin.
  EXPECT_EQ(export_filter(export_file_name(long_name)).extension, "bin");
}

TEST(ExportFilter, FollowsTheExtension) {
  struct Case {
    const char* name;
    const char* label;
    const char* extension;
  };
  // No dot at all gives bin, but a dot with nothing after it gives an empty extension. An unlisted
  // type such as pdf keeps its extension under the general label.
  const Case cases[] = {
      {"a.txt", "Text", "txt"},     {"a.DOCX", "Word", "docx"},  {"a.srt", "Subtitles", "srt"},
      {"a.pdf", "Export", "pdf"},   {"noext", "Export", "bin"},  {"dot.", "Export", ""},
      {"a.b.Txt", "Text", "txt"},
  };
  for (const auto& c : cases) {
    auto filter = export_filter(c.name);
    EXPECT_EQ(filter.label, c.label) << c.name;
    EXPECT_EQ(filter.extension, c.extension) << c.name;
  }
}

TEST(DownloadStatusText, NamesTheStandardReason) {
  EXPECT_EQ(download_status_text(404), "download status 404 Not Found");
  EXPECT_EQ(download_status_text(500), "download status 500 Internal Server Error");
  EXPECT_EQ(download_status_text(599), "download status 599 <unknown status code>");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  // A truncated but so far valid sequence counts as one error: E2 82 becomes one mark. Bytes that
  // cannot continue what precedes them count singly, so F4 90 80 80, beyond U+10FFFF, becomes
  // four.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three errors
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

// One character may become two: the ligature turns three characters into the four of POST, so the
// result can differ in length from the input.
TEST(UpperCaseMethod, MapsAsFullUnicodeUpperCasing) {
  EXPECT_EQ(upper_case_method("get"), "GET");
  EXPECT_EQ(upper_case_method("Patch"), "PATCH");
  EXPECT_EQ(upper_case_method("po\xC5\xBFt"), "POST");       // long s
  EXPECT_EQ(upper_case_method("po\xEF\xAC\x86"), "POST");    // st ligature
  EXPECT_EQ(upper_case_method("optíons"), "OPTíONS");
}

TEST(RequestHeaders, ForwardsAllButTheThreeTheClientOwns) {
  // Names match in any case; the remaining headers keep their order and spelling.
  HeaderList in = {{"Host", "evil"},           {"CONNECTION", "close"},
                   {"content-Length", "1"},     {"Authorization", "Bearer t"},
                   {"X-Custom", "v"},           {"content-type", "application/json"}};
  HeaderList expected = {{"Authorization", "Bearer t"},
                         {"X-Custom", "v"},
                         {"content-type", "application/json"}};
  EXPECT_EQ(forward_request_headers(in), expected);
}

TEST(RequestHeaders, RefusesWhatCouldSplitTheRequest) {
  EXPECT_FALSE(header_refusal("X-Ok", "value with spaces\tand tab").has_value());
  EXPECT_FALSE(header_refusal("x-empty", "").has_value());
  for (const char* name : {"", "Bad Name", "Bad:Name", "X\r\nInjected", "\xC3\xA9"}) {
    EXPECT_TRUE(header_refusal(name, "v").has_value()) << name;
  }
  // The length 3 keeps the NUL and the b in the last value.
  for (std::string value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                            std::string("a\rb"), std::string("a\0b", 3)}) {
    auto refusal = header_refusal("Authorization", value);
    ASSERT_TRUE(refusal.has_value());
    // A value may be a credential, as under this name, and the refusal is text that can end up in
    // an error message.
    EXPECT_EQ(refusal->find(value), std::string::npos) << "the value must not be echoed";
  }
}

}  // namespace
}  // namespace tovelin::net
