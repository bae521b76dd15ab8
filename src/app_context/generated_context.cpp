#include "app_context/generated_context.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>
#include <new>
#include <optional>

#include "app_context/default_window_icon.h"

namespace corvane::app_context {

Result<GeneratedContext> build_generated_context(std::span<const shell::EmbeddedAsset> assets) {
  auto config = build_app_config();
  if (!config) return std::move(config).error();
  auto package = build_package_descriptor();
  if (!package) return std::move(package).error();
  return GeneratedContext{
      std::move(*config),
      std::move(*package),
      std::nullopt,
      ImageView{kDefaultWindowIconRgba, kDefaultWindowIconSize, kDefaultWindowIconSize},
      CapabilityAuthority(build_permission_catalogue(), main_window_capability_list()),
      WebAssetSource{assets},
  };
}

namespace {

struct BuildJob {
  std::span<const shell::EmbeddedAsset> assets;
  std::optional<Result<GeneratedContext>> result;
};

void* run_build(void* arg) {
  auto* job = static_cast<BuildJob*>(arg);
  try {
    job->result.emplace(build_generated_context(job->assets));
  } catch (const std::exception& e) {
    // Only allocation can throw here; report it like any other failure to build.
    job->result.emplace(Error::plain(e.what()));
  }
  return nullptr;
}

}  // namespace

Result<GeneratedContext> build_generated_context_on_thread(
    std::span<const shell::EmbeddedAsset> assets, std::size_t stack_bytes) {
  auto thread_failed = [] {
    return fail(std::string(kContextThreadFailed), "unable to create thread with 8MiB stack");
  };
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return thread_failed();
  BuildJob job{assets, std::nullopt};
  pthread_t thread;
  int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = ::pthread_create(&thread, &attr, run_build, &job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return thread_failed();
  ::pthread_setname_np(thread, "corvane-context");
  ::pthread_join(thread, nullptr);

  if (!job.result || !*job.result) {
    std::string reason = job.result ? job.result->error().text() : "no result";
    return fail(std::string(kContextBuildFailed),
                fmt::format("the generated context failed during creation: {}", reason));
  }
  return std::move(**job.result);
}

}  // namespace corvane::app_context
