// The device description: the rules that turn raw facts into the record (tables, so that any
// processor and system can be shown), and the record collected on this machine, checked
// against the same sources read here independently.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/json_write.h"
#include "services/extensions/device_info.h"
#include "support/test_util.h"

namespace corvane::services::extensions {
namespace device_info_test {

using nlohmann::json;

json as_json(const DeviceInfo& info) { return json::parse(dump_compact(json_record_value(info))); }

CpuBrandLeaves leaves_of(std::string_view brand, std::uint32_t highest = 0x80000008u) {
  CpuBrandLeaves l;
  l.highest_extended_leaf = highest;
  char bytes[48] = {};
  std::memcpy(bytes, brand.data(), std::min<std::size_t>(brand.size(), 48));
  for (int i = 0; i < 12; ++i) {
    std::uint32_t reg = 0;
    for (int b = 0; b < 4; ++b) reg |= std::uint32_t(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
    l.registers[i] = reg;
  }
  return l;
}

TEST(DeviceInfo, ProcessorBrand) {
  EXPECT_EQ(cpu_brand(leaves_of("       Intel(R) Xeon(R) CPU @ 2.20GHz")), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(cpu_brand(leaves_of("AMD EPYC 7B13")), "AMD EPYC 7B13");
  // Cut at the first zero byte; the bytes after it do not count.
  auto cut = leaves_of(std::string("AMD\0junk", 8));
  EXPECT_EQ(cpu_brand(cut), "AMD");
  EXPECT_EQ(cpu_brand(leaves_of("AMD EPYC", 0x80000003u)), std::nullopt);
  EXPECT_EQ(cpu_brand(leaves_of("AMD EPYC", 0x80000004u)), "AMD EPYC");
  EXPECT_EQ(cpu_brand(leaves_of("    ")), std::nullopt);
  EXPECT_EQ(cpu_brand(leaves_of("CPU \xff")), "CPU \xEF\xBF\xBD");
  // 48 bytes without a zero byte are used whole.
  const std::string full(48, 'x');
  EXPECT_EQ(cpu_brand(leaves_of(full)), full);
}

TEST(DeviceInfo, FactsBecomeTheRecord) {
  DeviceFacts none;
  const json empty = as_json(device_info_from(none, std::nullopt, std::nullopt));
  EXPECT_EQ(empty, (json{{"osVersion", "unknown"}, {"locale", "unknown"}, {"timezone", "unknown"}}));

  struct Row {
    std::optional<std::string> name, version;
    std::string expected;
  } os_rows[] = {
      {"Debian GNU/Linux", "12 (bookworm)", "Debian GNU/Linux; 12 (bookworm)"},
      {"  ", "12", "12"},
      {"Arch Linux", std::nullopt, "Arch Linux"},
      {" ", " \t", "unknown"},
  };
  for (const auto& r : os_rows) {
    DeviceFacts f;
    f.os_name = r.name;
    f.os_version = r.version;
    EXPECT_EQ(device_info_from(f, {}, {}).os_version, r.expected);
  }

  DeviceFacts f;
  f.total_memory = 16ull << 30;
  f.online_processors = 8;
  f.cpu = leaves_of(" Brand ");
  f.language = " zh-CN ";
  f.time_zone = "Asia/Shanghai";
  const json full = as_json(device_info_from(f, "1920x1080", 2.0));
  EXPECT_EQ(full, (json{{"totalMemory", 16ull << 30}, {"scaleFactor", 2.0}, {"screenResolution", "1920x1080"},
                        {"osVersion", "unknown"}, {"locale", "zh-CN"}, {"timezone", "Asia/Shanghai"},
                        {"cpuModel", "Brand"}, {"cpuCores", 8}}));
  f.language = "  ";
  f.online_processors = 0;
  f.total_memory = 0;
  const json blank = as_json(device_info_from(f, {}, {}));
  EXPECT_EQ(blank["locale"], "unknown");
  EXPECT_FALSE(blank.contains("cpuCores"));
  EXPECT_FALSE(blank.contains("totalMemory"));
}

TEST(DeviceInfo, SystemSources) {
  EXPECT_EQ(language_of_locale("zh_CN.UTF-8"), "zh-CN");
  EXPECT_EQ(language_of_locale("de_DE@euro"), "de-DE");
  EXPECT_EQ(language_of_locale("en"), "en");
  EXPECT_EQ(language_of_locale("C.UTF-8"), std::nullopt);
  EXPECT_EQ(language_of_locale("POSIX"), std::nullopt);
  EXPECT_EQ(language_of_locale(""), std::nullopt);

  EXPECT_EQ(zone_name("/usr/share/zoneinfo/Europe/Berlin"), "Europe/Berlin");
  EXPECT_EQ(zone_name("../usr/share/zoneinfo/America/New_York"), "America/New_York");
  EXPECT_EQ(zone_name(":Asia/Tokyo"), "Asia/Tokyo");
  EXPECT_EQ(zone_name("UTC"), "UTC");
  EXPECT_EQ(zone_name("/etc/some-file"), std::nullopt);
  EXPECT_EQ(zone_name(""), std::nullopt);

  auto os = parse_os_release(
      "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian \\\"GNU\\\"/Linux\"\n"
      "VERSION_ID=\"12\"\nVERSION='12 (bookworm)'\n");
  EXPECT_EQ(os.name, "Debian \"GNU\"/Linux");
  EXPECT_EQ(os.version, "12 (bookworm)");
  auto pretty = parse_os_release("PRETTY_NAME=Alpine\nVERSION_ID=3.19\n");
  EXPECT_EQ(pretty.name, "Alpine");
  EXPECT_EQ(pretty.version, "3.19");
  auto nothing = parse_os_release("ID=x\n");
  EXPECT_EQ(nothing.name, std::nullopt);
  EXPECT_EQ(nothing.version, std::nullopt);
}

std::string file_text(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The record of this machine, each value checked against its source read here.
TEST(DeviceInfo, ThisMachine) {
  corvane::test::ScopedEnv lc_all("LC_ALL", std::nullopt);
  corvane::test::ScopedEnv lc_messages("LC_MESSAGES", "pt_BR.UTF-8");
  corvane::test::ScopedEnv tz("TZ", ":Pacific/Auckland");
  DeviceInfo info = collect_device_info("1280x720", 1.5);

  // Memory: MemTotal of /proc/meminfo is the same figure in KiB.
  std::istringstream meminfo(file_text("/proc/meminfo"));
  std::string key;
  std::uint64_t kib = 0;
  meminfo >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");
  ASSERT_TRUE(info.total_memory);
  EXPECT_EQ(*info.total_memory / 1024, kib);

  EXPECT_EQ(info.cpu_cores, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));

  // The brand: the "model name" the kernel shows is the same CPUID string (x86 only).
  const std::string cpuinfo = file_text("/proc/cpuinfo");
  if (auto at = cpuinfo.find("model name"); at != std::string::npos) {
    auto colon = cpuinfo.find(':', at);
    auto end = cpuinfo.find('\n', colon);
    std::string model = cpuinfo.substr(colon + 2, end - colon - 2);
    ASSERT_TRUE(info.cpu_model);
    EXPECT_EQ(*info.cpu_model, model);
  }

  auto release = parse_os_release(file_text("/etc/os-release"));
  if (release.name && release.version) EXPECT_EQ(info.os_version, *release.name + "; " + *release.version);
  EXPECT_NE(info.os_version, "unknown");

  EXPECT_EQ(info.locale, "pt-BR");
  EXPECT_EQ(info.timezone, "Pacific/Auckland");
  EXPECT_EQ(info.screen_resolution, "1280x720");
  EXPECT_EQ(info.scale_factor, 1.5);
}

TEST(DeviceInfo, AbsentSourcesGiveUnknown) {
  corvane::test::ScopedEnv lc_all("LC_ALL", "C");
  corvane::test::ScopedEnv tz("TZ", "/not/a/zone/file");
  DeviceInfo info = collect_device_info(std::nullopt, std::nullopt);
  EXPECT_EQ(info.locale, "unknown");
  EXPECT_FALSE(info.screen_resolution);
  EXPECT_FALSE(info.scale_factor);
}

}  // namespace device_info_test
}  // namespace corvane::services::extensions
