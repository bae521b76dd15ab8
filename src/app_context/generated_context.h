// The generated application context: the one record start-up builds before the window server
// takes requests. It owns the configuration, the package descriptor, the default window icon,
// the embedded front-end assets and the capability authority, for the life of the process.
//
// Building uses constants only (plus the asset table the caller hands in) and is done once, on
// a thread of its own with an 8 MiB stack (build_generated_context_on_thread). The record does
// not change afterwards; share it by const reference from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app_context/app_config.h"
#include "app_context/capability_authority.h"
#include "core/error.h"
#include "platform/shell/assets.h"

namespace corvane::app_context {

// An image over constant pixel data (RGBA, 4 bytes a pixel, rows from the top).
struct ImageView {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The embedded front end: the caller's table, referred to (it is static data), not copied.
struct WebAssetSource {
  std::span<const shell::EmbeddedAsset> assets;
};

struct GeneratedContext {
  AppConfig config;
  PackageDescriptor package;
  std::optional<ImageView> app_icon;  // absent
  ImageView default_window_icon;      // the 16 x 16 application icon
  CapabilityAuthority authority;
  WebAssetSource web_assets;
  // No tray icon, no page-isolation data and no plugin scripts added to the page.
};

// Builds the record. Fails only if a constant of the configuration does not parse.
Result<GeneratedContext> build_generated_context(std::span<const shell::EmbeddedAsset> assets);

inline constexpr std::size_t kContextThreadStackBytes = 8u * 1024 * 1024;

// Error codes of build_generated_context_on_thread, and what start-up does with them: print
// the message on standard error and exit with the given status.
inline constexpr std::string_view kContextThreadFailed = "CONTEXT_THREAD";  // exit status 1
inline constexpr std::string_view kContextBuildFailed = "CONTEXT_BUILD";    // exit status 101
inline constexpr int kContextBuildExitStatus = 101;

// Runs build_generated_context on a new thread with a stack of `stack_bytes` and waits for it.
// Errors: code kContextThreadFailed, message "unable to create thread with 8MiB stack", when
// the thread cannot be made; code kContextBuildFailed, message "the generated context failed
// during creation: REASON", when building fails (memory exhaustion included).
Result<GeneratedContext> build_generated_context_on_thread(
    std::span<const shell::EmbeddedAsset> assets,
    std::size_t stack_bytes = kContextThreadStackBytes);

}  // namespace corvane::app_context
