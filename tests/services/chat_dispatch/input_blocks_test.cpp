// Picture checks of chat input blocks, over real encoded pictures made by the same libraries'
// encoders (PNG, JPEG, WebP) and a hand-made GIF.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include "core/base64.h"
#include "services/chat_dispatch/input_blocks.h"

namespace corvane::services::chat_dispatch {
namespace input_blocks_test {

using nlohmann::json;

// Builds small pictures in memory and feeds them to the image checks of chat input. The encoder
// helpers return raw file bytes, which are base64-encoded either directly for
// validate_image_payload or inside a data URL that stored builds and with_blocks puts into a
// message for validate_input_blocks. The stored form holds one url field, the send form holds
// mimeType and data, and check_image_blocks is tried on the send form. A refusal is compared with
// kInputImageInvalid, so callers see one text whatever was wrong with the picture.
std::vector<std::uint8_t> pixels(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h * 4));
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 37);
  return px;
}

// Encodes in two passes through libpng's simplified API: the first, with no buffer, only reports
// the size, and the second writes into a string of that size.
std::string png_bytes(int w = 4, int h = 3) {
  png_image image;
  // libpng expects the whole struct zeroed before the version is set, because leftover stack bytes
  // in its opaque pointer would be taken for live state.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  auto px = pixels(w, h);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr));
  // The second pass sets size to the bytes really written, so the string is cut to that and
  // carries no padding after the picture.
  out.resize(size);
  return out;
}

// Encodes a plain picture from a single row. The steps follow libjpeg's required order: error
// manager, create, destination, image fields, defaults, start, rows, finish, destroy.
std::string jpeg_bytes(int w = 8, int h = 8) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The error manager is attached before jpeg_create_compress, since creation itself can already
  // report an error through it.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and zero size the library allocates the output itself and grows it as
  // needed, and the caller has to free it.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that field must be set first.
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(w * 3), 120);
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop. The same grey row
  // is sent each time, so 8 lines need only one row of memory.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The buffer and size are final only after jpeg_finish_compress, and the bytes are copied here
  // before the buffer is freed.
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  // Destroying the compressor does not release the memory destination's buffer, so it is freed
  // separately.
  std::free(buffer);
  return out;
}

std::string webp_bytes(int w = 4, int h = 4) {
  auto px = pixels(w, h);
  std::uint8_t* out = nullptr;
  // The stride is in bytes, four per pixel: 16 for a picture 4 wide. The encoder allocates the
  // output, which must go back through WebPFree once it is copied.
  const std::size_t size = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out);
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

// A 1x1 GIF89a: header, screen, a two-colour table, one image of one pixel, trailer.
std::string gif_bytes() {
  static const unsigned char kGif[] = {
      'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0,        // screen, global table
      0, 0, 0, 0xFF, 0xFF, 0xFF,                                     // two colours
      0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0,                               // image descriptor
      2, 2, 0x44, 0x01, 0,                                           // LZW min 2, data, end
      0x3B};
  // The length is passed because the array contains zero bytes, where a constructor reading a C
  // string would stop.
  return std::string(reinterpret_cast<const char*>(kGif), sizeof kGif);
}

// A PNG signature and an IHDR announcing w x h, with a correct checksum and nothing else.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  std::string chunk = "IHDR";
  // PNG integers are big-endian, so the high byte goes first: 20000 is 0x4E20 and becomes 00 00 4E
  // 20.
  for (std::uint32_t v : {w, h}) {
    chunk.push_back(static_cast<char>(v >> 24));
    chunk.push_back(static_cast<char>(v >> 16));
    chunk.push_back(static_cast<char>(v >> 8));
    chunk.push_back(static_cast<char>(v));
  }
  // The explicit length keeps the zero bytes of the literal, and the same holds for the chunk
  // length below.
  chunk += std::string("\x08\x06\x00\x00\x00", 5);
  // A PNG checksum covers the chunk type and its data but not the length field, so it is taken
  // before the length is put in front.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()),
                          static_cast<uInt>(chunk.size()));
  std::string out("\x89PNG\r\n\x1a\n", 8);
  // The length counts the data alone: 4 bytes of width, 4 of height and 5 more make 13, or 0x0d.
  // The four letters of the type are left out.
  out += std::string("\x00\x00\x00\x0d", 4) + chunk;
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((crc >> shift) & 0xFF));
  return out;
}

json stored(const std::string& media, const std::string& bytes) {
  return json{{"type", "image"}, {"url", "data:" + media + ";base64," + base64_encode(bytes)}};
}

Message with_blocks(json blocks) {
  Message m;
  m.id = "m1";
  m.session_id = "s1";
  m.role = "user";
  m.content = "look";
  m.blocks = std::move(blocks);
  return m;
}

// Turns a Status into text, so a failed expectation prints the actual error instead of just false.
std::string answer(Status s) { return s.ok() ? "ok" : s.error().text(); }

TEST(InputBlocks, EveryFormatDecodesFromItsOwnMediaType) {
  EXPECT_EQ(answer(validate_image_payload("image/png", base64_encode(png_bytes()))), "ok");
  EXPECT_EQ(answer(validate_image_payload("image/jpeg", base64_encode(jpeg_bytes()))), "ok");
  EXPECT_EQ(answer(validate_image_payload("image/gif", base64_encode(gif_bytes()))), "ok");
  EXPECT_EQ(answer(validate_image_payload("image/webp", base64_encode(webp_bytes()))), "ok");
}

TEST(InputBlocks, DamagedOrMislabelledPicturesAreRefusedWithTheOneText) {
  const std::string png = png_bytes();
  const std::string jpeg = jpeg_bytes(64, 64);
  const std::string gif = gif_bytes();
  const std::string webp = webp_bytes();
  // Base64 has padding only when the byte count is not a multiple of three. If there was none to
  // strip, one real character is dropped: 9 bytes give 12 characters, which become 11, no longer a
  // multiple of four.
  std::string padless = base64_encode(png);
  while (!padless.empty() && padless.back() == '=') padless.pop_back();
  if (padless.size() == base64_encode(png).size()) padless.pop_back();  // force a bad length
  std::string urlsafe = base64_encode(png);
  for (char& c : urlsafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // The encoding may happen to hold neither '+' nor '/', so two URL-safe characters are added to
  // make sure some are present.
  urlsafe += "-_";
  struct Case {
    const char* name;
    std::string media;
    std::string payload;
  };
  // The cuts are chosen by structure. Taking 20 bytes off the PNG removes its 12-byte end chunk
  // and 8 bytes of the chunk before it. Taking 4 off the GIF leaves a data block that announces
  // two bytes and has none.
  const Case cases[] = {
      {"PNG label, JPEG body", "image/png", base64_encode(jpeg)},
      {"upper-case media type", "image/PNG", base64_encode(png)},
      {"jpg for jpeg", "image/jpg", base64_encode(jpeg)},
      {"SVG", "image/svg+xml", base64_encode("<svg/>")},
      {"missing padding", "image/png", padless},
      {"URL-safe alphabet", "image/png", urlsafe},
      {"truncated PNG", "image/png", base64_encode(png.substr(0, png.size() - 20))},
      {"truncated JPEG", "image/jpeg", base64_encode(jpeg.substr(0, jpeg.size() / 2))},
      {"truncated GIF", "image/gif", base64_encode(gif.substr(0, gif.size() - 4))},
      {"truncated WebP", "image/webp", base64_encode(webp.substr(0, webp.size() - 6))},
      {"signature only", "image/png", base64_encode(png.substr(0, 8))},
      {"empty payload", "image/png", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer(validate_image_payload(c.media, c.payload)), kInputImageInvalid) << c.name;
}

TEST(InputBlocks, AHugePictureIsRefusedFromItsHeaderWithoutDecoding) {
  // 20000 x 20000 RGBA would take 1.6 GB: refused at once, before any pixel buffer exists.
  const auto start = std::chrono::steady_clock::now();
  // The header is well formed and its checksum correct, so the announced size is reached by the
  // reader rather than hidden behind a damaged chunk.
  EXPECT_EQ(answer(validate_image_payload("image/png",
                                          base64_encode(png_header_only(20000, 20000)))),
            kInputImageInvalid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(InputBlocks, StoredFormBecomesSendFormInPlace) {
  const std::string png = png_bytes();
  // Only the second entry is a stored picture. The text block, the bare string and the object
  // without a type have to come through unchanged and at the same index.
  json blocks = json::array({json{{"type", "text"}, {"text", "a"}}, stored("image/png", png),
                             json("loose"), json{{"kind", "image"}}});
  auto r = validate_input_blocks(with_blocks(blocks));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->content, "look");
  ASSERT_TRUE(r->blocks);
  ASSERT_EQ(r->blocks->size(), 4u);
  EXPECT_EQ((*r->blocks)[0], blocks[0]);
  // The data URL is split: the media type goes to mimeType, the base64 text goes to data without
  // its prefix, and url is gone.
  EXPECT_EQ((*r->blocks)[1],
            (json{{"type", "image"}, {"mimeType", "image/png"}, {"data", base64_encode(png)}}));
  EXPECT_EQ((*r->blocks)[2], json("loose"));
  EXPECT_EQ((*r->blocks)[3], blocks[3]);
}

TEST(InputBlocks, BlocksThatAreNotAListOrAreEmptyAreNoBlocks) {
  // An empty array, a wrong type and JSON null all succeed, and the message comes back with its
  // blocks unset rather than with an empty list.
  for (json blocks : {json::array(), json::object(), json("x"), json(nullptr)}) {
    auto r = validate_input_blocks(with_blocks(blocks));
    ASSERT_TRUE(r.ok()) << blocks.dump();
    EXPECT_FALSE(r->blocks) << blocks.dump();
  }
  auto none = validate_input_blocks(with_blocks(json()));
  ASSERT_TRUE(none.ok());
  Message bare = with_blocks(json());
  // Here the optional itself has no value, unlike with_blocks(json()), which stores a JSON null in
  // it. Both must be accepted.
  bare.blocks.reset();
  auto r = validate_input_blocks(bare);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->blocks);
  auto text = validate_input_blocks(with_blocks(json::array({{{"type", "text"}, {"text", "a"}}})));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text->blocks, json::array({{{"type", "text"}, {"text", "a"}}}));
}

TEST(InputBlocks, MalformedStoredImageBlocksAreRefused) {
  const std::string b64 = base64_encode(png_bytes());
  // Each entry breaks one part of the data URL or its field. The last is a valid picture in send
  // form, which is refused because a stored block has to carry a url.
  const json cases[] = {
      json{{"type", "image"}, {"url", "data:image/png;base64"}},           // no comma
      json{{"type", "image"}, {"url", "data:image/png;base64,"}},          // nothing after it
      json{{"type", "image"}, {"url", "data:image/png," + b64}},           // no ;base64
      json{{"type", "image"}, {"url", "data:;base64," + b64}},             // no media type
      json{{"type", "image"}, {"url", "data:text/x;base64," + b64}},       // not image/
      json{{"type", "image"}, {"url", "blob:image/png;base64," + b64}},    // not data:
      json{{"type", "image"}, {"url", 5}},                                 // not text
      json{{"type", "image"}, {"mimeType", "image/png"}, {"data", b64}},   // send form saved
  };
  for (const json& block : cases) {
    auto r = validate_input_blocks(with_blocks(json::array({block})));
    ASSERT_FALSE(r.ok()) << block.dump();
    EXPECT_EQ(r.error().text(), kInputImageInvalid) << block.dump();
  }
  // One bad picture fails the whole list, whatever came before it.
  auto mixed = validate_input_blocks(with_blocks(
      json::array({stored("image/png", png_bytes()), stored("image/png", jpeg_bytes())})));
  // The first picture is good and the second is a JPEG labelled as PNG, so a valid start gives no
  // partial result.
  EXPECT_FALSE(mixed.ok());
}

// Absent blocks and blocks of other types pass. An image needs both mimeType and data, and the
// label is compared with the bytes: the same PNG passes as image/png and fails as image/jpeg.
TEST(InputBlocks, SendFormCheck) {
  const std::string b64 = base64_encode(png_bytes());
  EXPECT_EQ(answer(check_image_blocks(std::nullopt)), "ok");
  EXPECT_EQ(answer(check_image_blocks(json::array({{{"type", "text"}, {"text", "a"}}}))), "ok");
  EXPECT_EQ(answer(check_image_blocks(
                json::array({{{"type", "image"}, {"mimeType", "image/png"}, {"data", b64}}}))),
            "ok");
  EXPECT_EQ(answer(check_image_blocks(json::array({{{"type", "image"}, {"mimeType", "image/png"}}}))),
            kInputImageInvalid);
  EXPECT_EQ(answer(check_image_blocks(json::array({{{"type", "image"}, {"data", b64}}}))),
            kInputImageInvalid);
  EXPECT_EQ(answer(check_image_blocks(json::array(
                {{{"type", "image"}, {"mimeType", "image/jpeg"}, {"data", b64}}}))),
            kInputImageInvalid);
}

}  // namespace input_blocks_test
}  // namespace corvane::services::chat_dispatch
