/*
 * Decides whether the pictures in a chat input can be sent by decoding them for real and throwing
 * the pixels away. Two entries walk a block list, one over the stored form and one over the send
 * form, and both hand a media type and a base64 payload to validate_image_payload. That function
 * settles the format from the media type, decodes the base64, compares the leading bytes and then
 * calls decode, which picks one of four library decoders. The decoders answer a plain bool and
 * keep no state between calls, so a refusal carries no detail beyond the shared error text.
 */
#include "services/chat_dispatch/input_blocks.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// The C decoders come after the standard headers (jpeglib.h needs FILE and size_t declared).
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "core/base64.h"

namespace corvane::services::chat_dispatch {
namespace {

enum class Format { png, jpeg, gif, webp };

Failure invalid() { return fail_plain(std::string(kInputImageInvalid)); }

std::optional<Format> format_of_media_type(std::string_view media) {
  if (media == "image/png") return Format::png;
  if (media == "image/gif") return Format::gif;
  if (media == "image/jpeg") return Format::jpeg;
  if (media == "image/webp") return Format::webp;
  return std::nullopt;
}

std::optional<Format> sniff_format(std::string_view bytes) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (bytes.starts_with(kPng)) return Format::png;
  if (bytes.starts_with("\xFF\xD8\xFF")) return Format::jpeg;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return Format::gif;
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped. The length test comes first because
  // substr(8, 4) throws on fewer than 8 bytes.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
    return Format::webp;
  return std::nullopt;
}

// Whether a w x h picture of `channels` bytes per pixel fits the limit (no overflow: both
// dimensions are at most 32 bits wide in every format here).
bool fits_limit(std::uint64_t w, std::uint64_t h, std::uint64_t channels) {
  if (w == 0 || h == 0) return false;
  if (w > 0xFFFFFFFFull || h > 0xFFFFFFFFull) return false;
  const std::uint64_t pixels = w * h;
  // Dividing the limit avoids multiplying by channels. With 4 channels the cap is 536870912 / 4 =
  // 134217728 pixels, so 16384 x 8192 just fits and 16385 x 8192 is refused.
  return pixels <= kImageDecodeLimit / channels;
}

// ---- PNG -------------------------------------------------------------------------------------

bool decode_png(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    png_image_free(&image);
    return false;
  }
  // Asking for RGBA makes libpng expand palette, grey and 16-bit pictures to 4 bytes a pixel, the
  // figure the limit check uses.
  image.format = PNG_FORMAT_RGBA;
  if (!fits_limit(image.width, image.height, 4)) {
    png_image_free(&image);
    return false;
  }
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  // A warning (a damaged ancillary chunk, a bad checksum recovered from) still counts as damage.
  const bool clean = ok && (image.warning_or_error & PNG_IMAGE_ERROR) == 0 &&
                     (image.warning_or_error & PNG_IMAGE_WARNING) == 0;
  png_image_free(&image);
  return clean;
}

// ---- JPEG ------------------------------------------------------------------------------------

struct JpegError {
  // Must stay the first member: jpeg_fail gets a pointer to mgr from libjpeg and casts it to
  // JpegError to reach jump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process. The jump
// lands in decode_jpeg's setjmp branch, which destroys the decoder and answers false.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

// Warnings (premature end of data, corrupt segments) mean the picture is damaged.
void jpeg_message(j_common_ptr cinfo, int level) {
  // libjpeg passes -1 for a warning and 0 or more for trace messages, so traces are ignored.
  if (level < 0) jpeg_fail(cinfo);
}

void jpeg_silent(j_common_ptr) {}

// Only trivially destructible locals live across setjmp here; the row buffer comes from the
// decoder's own pool, which jpeg_destroy_decompress frees.
bool decode_jpeg(const unsigned char* data, unsigned long size) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_message;
  err.mgr.output_message = jpeg_silent;
  // Set before jpeg_create_decompress because libjpeg calls from there on may fail through
  // jpeg_fail. setjmp returns 0 on the first pass and 1 after the jump.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(kImageDecodeLimit);
  jpeg_mem_src(&cinfo, data, size);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Fills in output_width, output_height and output_components without starting the decoder, so
  // the limit is tested before jpeg_start_decompress allocates its working buffers.
  jpeg_calc_output_dimensions(&cinfo);
  if (!fits_limit(cinfo.output_width, cinfo.output_height,
                  static_cast<std::uint64_t>(cinfo.output_components))) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  const JDIMENSION stride = cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components);
  JSAMPARRAY row =
      (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, stride, 1);
  while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, row, 1);
  // Reads on to the end marker, so a file cut off after its last row still raises a warning here
  // and ends in the setjmp branch.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// ---- GIF -------------------------------------------------------------------------------------

struct GifSource {
  std::string_view bytes;
  std::size_t offset = 0;
};

// giflib pulls its input through this callback. Near the end it hands over what is left: with 10
// bytes left and 16 wanted it returns 10, then 0 on later calls, and giflib treats a short read as
// an error.
int gif_read(GifFileType* gif, GifByteType* out, int wanted) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t left = src->bytes.size() - src->offset;
  const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(wanted));
  std::memcpy(out, src->bytes.data() + src->offset, n);
  src->offset += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};

// Frame by frame, one line at a time, so memory stays at one row whatever the frames claim.
bool decode_gif(std::string_view bytes) {
  GifSource src{bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, gif_read, &error));
  if (!gif) return false;
  if (!fits_limit(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)),
                  static_cast<std::uint64_t>(std::max(gif->SHeight, 0)), 4))
    return false;
  int frames = 0;
  std::vector<GifPixelType> line;
  GifRecordType record = UNDEFINED_RECORD_TYPE;
  do {
    // A file that ends without its terminator record fails here, so a truncated GIF is refused
    // even when its frames were complete.
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return false;
    switch (record) {
      case IMAGE_DESC_RECORD_TYPE: {
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return false;
        const int w = gif->Image.Width;
        const int h = gif->Image.Height;
        if (w <= 0 || h <= 0) return false;
        if (!fits_limit(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 4))
          return false;
        line.resize(static_cast<std::size_t>(w));
        // Interlaced frames store rows in another order, but the rows are discarded, so reading h
        // of them in file order is enough to run the whole frame through the decompressor.
        for (int y = 0; y < h; ++y)
          if (DGifGetLine(gif.get(), line.data(), w) == GIF_ERROR) return false;
        ++frames;
        break;
      }
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return false;
        while (ext != nullptr)
          if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return false;
        break;
      }
      case TERMINATE_RECORD_TYPE:
        break;
      default:
        return false;
    }
  } while (record != TERMINATE_RECORD_TYPE);
  return frames > 0;
}

// ---- WebP ------------------------------------------------------------------------------------

bool decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return false;
  if (!fits_limit(static_cast<std::uint64_t>(std::max(features.width, 0)),
                  static_cast<std::uint64_t>(std::max(features.height, 0)), 4))
    return false;
  if (!features.has_animation) {
    int w = 0;
    int h = 0;
    std::uint8_t* pixels = WebPDecodeRGBA(data, bytes.size(), &w, &h);
    if (pixels == nullptr) return false;
    WebPFree(pixels);
    return true;
  }
  WebPData whole{data, bytes.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return false;
  options.color_mode = MODE_RGBA;
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&whole, &options);
  if (dec == nullptr) return false;
  WebPAnimInfo info;
  bool ok = WebPAnimDecoderGetInfo(dec, &info) != 0 && info.frame_count > 0 &&
            fits_limit(info.canvas_width, info.canvas_height, 4);
  // A damaged frame makes WebPAnimDecoderGetNext return 0, which ends the loop with ok false. The
  // frame buffer belongs to the decoder and goes with WebPAnimDecoderDelete, so it is not freed
  // here.
  while (ok && WebPAnimDecoderHasMoreFrames(dec)) {
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    ok = WebPAnimDecoderGetNext(dec, &frame, &timestamp) != 0;
  }
  WebPAnimDecoderDelete(dec);
  return ok;
}

bool decode(Format format, std::string_view bytes) {
  switch (format) {
    case Format::png:
      return decode_png(bytes);
    case Format::jpeg:
      return decode_jpeg(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<unsigned long>(bytes.size()));
    case Format::gif:
      return decode_gif(bytes);
    case Format::webp:
      return decode_webp(bytes);
  }
  return false;
}

// The pointer looks into object and holds only while that member is neither moved nor changed. A
// member of another type counts as missing.
const std::string* text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool is_image_block(const nlohmann::json& block) {
  if (!block.is_object()) return false;
  const std::string* type = text_member(block, "type");
  return type != nullptr && *type == "image";
}

}  // namespace

Status validate_image_payload(std::string_view media_type, std::string_view payload) {
  const auto format = format_of_media_type(media_type);
  if (!format) return invalid();
  auto bytes = base64_decode(payload);
  if (!bytes) return invalid();
  // An unknown signature gives nullopt, which never equals the engaged format, so it is refused
  // like a mismatch, such as PNG bytes announced as image/gif.
  if (sniff_format(*bytes) != format) return invalid();
  if (!decode(*format, *bytes)) return invalid();
  return ok_status();
}

Status check_image_blocks(const std::optional<nlohmann::json>& blocks) {
  if (!blocks || !blocks->is_array()) return ok_status();
  for (const auto& block : *blocks) {
    if (!is_image_block(block)) continue;
    const std::string* media = text_member(block, "mimeType");
    const std::string* data = text_member(block, "data");
    if (media == nullptr || data == nullptr) return invalid();
    auto checked = validate_image_payload(*media, *data);
    if (!checked) return checked;
  }
  return ok_status();
}

// The message is taken by value, so its text and its non-image blocks are moved out, not copied.
// One bad picture ends the whole conversion.
Result<PromptInput> validate_input_blocks(Message message) {
  PromptInput out{std::move(message.content), std::nullopt};
  if (!message.blocks || !message.blocks->is_array()) return out;
  nlohmann::json converted = nlohmann::json::array();
  for (auto& block : *message.blocks) {
    if (!is_image_block(block)) {
      converted.push_back(std::move(block));
      continue;
    }
    const std::string* url = text_member(block, "url");
    if (url == nullptr) return invalid();
    const std::size_t comma = url->find(',');
    if (comma == std::string::npos || comma + 1 >= url->size()) return invalid();
    const std::string_view header(url->data(), comma);
    const std::string_view payload(url->data() + comma + 1, url->size() - comma - 1);
    if (header.size() < 12 || !header.starts_with("data:") || !header.ends_with(";base64"))
      return invalid();
    // 12 is the 5 characters of "data:" plus the 7 of ";base64". For "data:image/png;base64", 21
    // characters long, this takes 21 - 12 = 9 from position 5: "image/png".
    const std::string_view media = header.substr(5, header.size() - 12);
    if (media.size() < 6 || !media.starts_with("image/")) return invalid();
    auto checked = validate_image_payload(media, payload);
    if (!checked) return std::move(checked).error();
    converted.push_back(nlohmann::json{
        {"type", "image"}, {"mimeType", std::string(media)}, {"data", std::string(payload)}});
  }
  if (!converted.empty()) out.blocks = std::move(converted);
  return out;
}

}  // namespace corvane::services::chat_dispatch
