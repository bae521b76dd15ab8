// The pairing QR picture and the check of the relay's pair-token answer.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "services/gateway/pairing.h"
#include "services/gateway/qr.h"

namespace corvane::services::gateway {
namespace {

// Draws texts as QR pictures and decodes the PNG bytes again with libpng, so that size, colours
// and border are checked on real pixels; it then covers the relay's pair-token answer and the
// pairing address built from it. decode() fills a Picture with the properties of the file and one
// vector of gray bytes per row, which the size test walks through. The pairing tests take text in
// and compare text out, with errors written as kind, line and column.
struct Picture {
  png_uint_32 width = 0, height = 0;
  int color_type = -1, bit_depth = 0;
  std::vector<std::vector<unsigned char>> rows;
};

Picture decode(const std::string& png) {
  Picture p;
  png_image image;
  // The simplified libpng interface expects a zeroed png_image with its version set before the
  // first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns a
  // Picture.
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  // The header as written.
  p.width = image.width;
  p.height = image.height;
  // The flags describe the file until `format` is overwritten below, so they have to be read
  // first. 2 and 0 are the PNG colour types for RGB and gray; LINEAR marks samples of 16 bits.
  p.color_type = (image.format & PNG_FORMAT_FLAG_COLOR) ? 2 : 0;
  p.bit_depth = (image.format & PNG_FORMAT_FLAG_LINEAR) ? 16 : 8;
  EXPECT_FALSE(image.format & PNG_FORMAT_FLAG_ALPHA);
  // Asks for one byte per pixel. PNG_IMAGE_SIZE depends on this format, so the buffer is sized
  // after it is set, and a row is then exactly `width` bytes long.
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  for (png_uint_32 y = 0; y < p.height; ++y)
    p.rows.emplace_back(pixels.begin() + y * p.width, pixels.begin() + (y + 1) * p.width);
  return p;
}

TEST(GatewayQr, PictureSizesFollowTheVersion) {
  struct Case {
    std::string text;
    png_uint_32 side;
  };
  // A QR code of version v has 17 + 4v modules per side; with a border of four modules on both
  // sides and 8 pixels per module, version 2 gives (25 + 8) * 8 = 264. Version 1 gives 232 and
  // version 40, the largest, gives 1480. At error correction level M those two hold 14 and 2331
  // bytes, which is why the rows sit at these lengths.
  const Case cases[] = {
      {"https://x/p?t=1", 264},  // 15 bytes: version 2
      {"123456789012345678901234567890", 232},  // digits take fewer bits than bytes
      {"14 bytes text!", 232},
      {std::string(2331, 'a'), 1480},
  };
  for (const auto& c : cases) {
    auto png = qr_png(c.text);
    ASSERT_TRUE(png.ok()) << c.text.size() << ": " << png.error().text();
    ASSERT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    Picture p = decode(*png);
    EXPECT_EQ(p.width, c.side) << c.text.size();
    EXPECT_EQ(p.height, c.side);
    EXPECT_EQ(p.color_type, 0);
    EXPECT_EQ(p.bit_depth, 8);
    // Only black and white, a white border of 32 pixels, and dark modules inside it.
    bool dark = false;
    for (png_uint_32 y = 0; y < p.height; ++y)
      for (png_uint_32 x = 0; x < p.width; ++x) {
        const unsigned char v = p.rows[y][x];
        ASSERT_TRUE(v == 0 || v == 255);
        const bool border = x < 32 || y < 32 || x >= p.width - 32 || y >= p.height - 32;
        if (border) ASSERT_EQ(v, 255) << x << "," << y;
        dark = dark || v == 0;
      }
    EXPECT_TRUE(dark);
  }
  // Above the 2331 bytes that the largest version holds, so the text is refused rather than cut.
  auto too_long = qr_png(std::string(2400, 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().text(), "data too long");
  // A text with a zero byte is still encoded, as bytes.
  EXPECT_TRUE(qr_png(std::string("a\0b", 3)).ok());
  auto b64 = qr_png_base64("x");
  ASSERT_TRUE(b64.ok());
  EXPECT_TRUE(b64->starts_with("iVBORw0KGgo")) << "standard base64 of the PNG, no data: prefix";
  EXPECT_EQ(b64->find('\n'), std::string::npos);
}

TEST(GatewayPairing, PairTokenAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // "token/expires" or the error
  };
  const Case cases[] = {
      {"ok", R"({"code":"OK","data":{"token":"t1","expires_in":300},"extra":1})", "t1/300"},
      {"ok without data", R"({"code":"OK"})", "Missing data in pair token response"},
      {"ok with null data", R"({"code":"OK","data":null,"message":null})", "Missing data in pair token response"},
      {"lower-case ok", R"({"code":"ok","data":{"token":"t","expires_in":1}})", "Pair token request failed: unknown error"},
      {"other code", R"({"code":"DENIED","message":"设备已禁用"})", "Pair token request failed: 设备已禁用"},
      {"no code", R"({"data":{"token":"t","expires_in":1}})", "Failed to parse pair-token response (Data, line 1, column 37)"},
      {"negative expiry", R"({"code":"OK","data":{"token":"t","expires_in":-1}})",
       "Failed to parse pair-token response (Data, line 1, column 50)"},
      {"fractional expiry", "{\"code\":\"OK\",\n\"data\":{\"token\":\"t\",\"expires_in\":1.5}}",
       "Failed to parse pair-token response (Data, line 2, column 38)"},
      {"key twice", R"({"code":"OK","code":"OK"})", "Failed to parse pair-token response (Data, line 1, column 19)"},
      {"empty", "", "Failed to parse pair-token response (Eof, line 1, column 0)"},
      {"cut short", R"({"code":"OK",)", "Failed to parse pair-token response (Eof, line 1, column 13)"},
      {"html", "<html>502</html>", "Failed to parse pair-token response (Syntax, line 1, column 1)"},
  };
  for (const auto& c : cases) {
    auto r = parse_pair_token_response(c.body);
    // Token and lifetime are joined into one text so that successes and errors fit the same column
    // of the table.
    const std::string got = r ? r->token + "/" + std::to_string(r->expires_in) : r.error().text();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(GatewayPairing, PairUrlKeepsOneTokenAndTheSecretInTheFragment) {
  // The base's trailing slash is not doubled, and the token is encoded so that its "#" cannot
  // start the fragment early. Browsers do not send the fragment to the server, so the secret stays
  // out of the request.
  EXPECT_EQ(pair_url("https://relay.example/gw/", "a&b#c=d", "S3cr-t_"),
            "https://relay.example/gw/pair?token=a%26b%23c%3Dd#secret=S3cr-t_");
  auto reply = pair_token_reply(PairToken{"t", 300}, "u");
  // The members keep the order token, expiresIn, pairUrl; a sorting JSON object would put the
  // token last.
  EXPECT_EQ(reply.dump(), R"({"token":"t","expiresIn":300,"pairUrl":"u"})");
}

}  // namespace
}  // namespace corvane::services::gateway
