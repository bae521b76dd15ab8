#include "services/extensions/device_info.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/text.h"

namespace corvane::services::extensions {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  std::string text = out.str();
  if (text.size() > 64 * 1024) text.resize(64 * 1024);
  return text;
}

// An os-release value: double or single quotes removed, and in double quotes the escapes
// \" \\ \$ \` taken literally.
std::string os_release_value(std::string_view raw) {
  raw = trim(raw);
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return std::string(raw.substr(1, raw.size() - 2));
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string out;
    std::string_view inner = raw.substr(1, raw.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      out.push_back(inner[i]);
    }
    return out;
  }
  return std::string(raw);
}

std::optional<CpuBrandLeaves> read_cpu_leaves() {
#if defined(__x86_64__) || defined(__i386__)
  CpuBrandLeaves leaves;
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0x80000000u, a, b, c, d);
  leaves.highest_extended_leaf = a;
  if (a > 0x80000003u) {
    for (unsigned i = 0; i < 3; ++i) {
      __cpuid(0x80000002u + i, a, b, c, d);
      leaves.registers[i * 4 + 0] = a;
      leaves.registers[i * 4 + 1] = b;
      leaves.registers[i * 4 + 2] = c;
      leaves.registers[i * 4 + 3] = d;
    }
  }
  return leaves;
#else
  return std::nullopt;
#endif
}

std::optional<std::string> read_language() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (auto v = env_text(name)) return language_of_locale(*v);
  return std::nullopt;
}

std::optional<std::string> read_time_zone() {
  if (auto tz = env_text("TZ")) {
    if (auto zone = zone_name(*tz)) return zone;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    if (auto zone = zone_name(target.string())) return zone;
  }
  if (auto text = read_small_file("/etc/timezone")) return trimmed_or_none(*text);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> trimmed_or_none(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> cpu_brand(const CpuBrandLeaves& leaves) {
  if (leaves.highest_extended_leaf <= 0x80000003u) return std::nullopt;
  std::string bytes;
  for (std::uint32_t reg : leaves.registers)
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((reg >> shift) & 0xff));
  if (auto zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
  return trimmed_or_none(from_utf8_lossy(bytes));
}

std::optional<std::string> language_of_locale(std::string_view posix_locale) {
  std::string_view name = posix_locale;
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return std::nullopt;
  auto out = trimmed_or_none(name);
  if (out)
    for (char& c : *out)
      if (c == '_') c = '-';
  return out;
}

std::optional<std::string> zone_name(std::string_view text) {
  if (text.starts_with(':')) text.remove_prefix(1);
  constexpr std::string_view kZoneinfo = "zoneinfo/";
  if (auto at = text.rfind(kZoneinfo); at != std::string_view::npos) return trimmed_or_none(text.substr(at + kZoneinfo.size()));
  // A path that does not lie below a zone folder names no zone.
  if (text.starts_with('/')) return std::nullopt;
  return trimmed_or_none(text);
}

OsRelease parse_os_release(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    values.emplace(std::string(l.substr(0, eq)), os_release_value(l.substr(eq + 1)));
  }
  auto pick = [&](std::string_view first, std::string_view second) -> std::optional<std::string> {
    for (auto key : {first, second}) {
      auto it = values.find(key);
      if (it == values.end()) continue;
      if (auto v = trimmed_or_none(it->second)) return v;
    }
    return std::nullopt;
  };
  return {pick("NAME", "PRETTY_NAME"), pick("VERSION", "VERSION_ID")};
}

DeviceInfo device_info_from(const DeviceFacts& facts, std::optional<std::string> screen_resolution,
                            std::optional<double> scale_factor) {
  DeviceInfo info;
  if (facts.total_memory != 0) info.total_memory = facts.total_memory;
  if (facts.online_processors > 0) info.cpu_cores = static_cast<std::uint32_t>(facts.online_processors);
  if (facts.cpu) info.cpu_model = cpu_brand(*facts.cpu);
  auto name = trimmed_or_none(facts.os_name);
  auto version = trimmed_or_none(facts.os_version);
  if (name && version) info.os_version = *name + "; " + *version;
  else if (name) info.os_version = *name;
  else if (version) info.os_version = *version;
  if (auto lang = trimmed_or_none(facts.language)) info.locale = *lang;
  if (auto zone = trimmed_or_none(facts.time_zone)) info.timezone = *zone;
  info.screen_resolution = std::move(screen_resolution);
  info.scale_factor = scale_factor;
  return info;
}

DeviceFacts read_device_facts() {
  DeviceFacts facts;
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) facts.total_memory = static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
  facts.online_processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  facts.cpu = read_cpu_leaves();
  auto release = read_small_file("/etc/os-release");
  if (!release) release = read_small_file("/usr/lib/os-release");
  if (release) {
    auto os = parse_os_release(*release);
    facts.os_name = std::move(os.name);
    facts.os_version = std::move(os.version);
  }
  facts.language = read_language();
  facts.time_zone = read_time_zone();
  return facts;
}

DeviceInfo collect_device_info(std::optional<std::string> screen_resolution,
                               std::optional<double> scale_factor) {
  return device_info_from(read_device_facts(), std::move(screen_resolution), scale_factor);
}

}  // namespace corvane::services::extensions
