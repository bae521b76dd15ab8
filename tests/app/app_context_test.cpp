/*
 * Pins down the values the application starts with: configuration, window icon, permission
 * catalogue, capability list, and the authority that admits or refuses a command. Expected values
 * are mostly literals, so a deliberate change to the built data has to be repeated here. The
 * catalogue tests share one read-only catalogue; the authority tests build their own from a
 * catalogue plus a capability list, then follow a call through admit and, for files, scope_of and
 * path_in_scope. The icon tests compare the embedded pixels with files in the source tree. The
 * last test assembles the whole record on its own thread.
 */
#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "app_context/default_window_icon.h"
#include "app_context/generated_context.h"
#include "core/source_dir.h"

namespace corvane::app_context {
namespace {

namespace fs = std::filesystem;

// Initialised before main runs, so source_dir() must work during static initialisation. The source
// tree must still be present when the tests run.
const fs::path kIcons = fs::path(corvane::source_dir()) / "resources" / "icons";

// ---- configuration ------------------------------------------------------------------------

TEST(AppConfig, IdentityVersionAndFrontEndAreTheFixedConstants) {
  auto config = build_app_config();
  auto package = build_package_descriptor();
  ASSERT_TRUE(config && package);
  EXPECT_EQ(config->identity.product_name, "Corvane");
  EXPECT_EQ(config->identity.version, "3.3.4");
  EXPECT_EQ(config->identity.identifier, "com.corvane.app");
  EXPECT_EQ(package->name, config->identity.product_name);
  // The configuration keeps the version as text and the package descriptor keeps it parsed, so a
  // version change must reach both, as well as the check in the GeneratedContext test.
  EXPECT_EQ(package->version, (SemVer{3, 3, 4, "", ""}));
  EXPECT_EQ(package->package_name, "corvane");
  EXPECT_EQ(config->build.dev_url.buffer(), "http://localhost:1420/");
  EXPECT_EQ(config->build.frontend_dist, "../dist");
  EXPECT_TRUE(config->app.windows.empty());
  EXPECT_FALSE(config->security.asset_protocol.enabled);
  // Only the two ends of the icon list are pinned; an entry added between them does not fail here.
  EXPECT_EQ(config->bundle.icons.front(), "icons/32x32.png");
  EXPECT_EQ(config->bundle.icons.back(), "icons/icon.ico");
}

TEST(AppConfig, ConfiguresNoContentSecurityPolicy) {
  // The page's policy is the window server's, which names its port (tests/shell).
  auto config = build_app_config();
  ASSERT_TRUE(config);
  // has_value() tells an absent policy from one that is present but empty; all three settings must
  // be absent.
  EXPECT_FALSE(config->security.csp.has_value());
  EXPECT_FALSE(config->security.dev_csp.has_value());
  EXPECT_FALSE(config->security.headers.has_value());
}

TEST(AppConfig, UpdaterSectionNamesNoServiceWithoutTheBuildSettings) {
  // The update host and its key are build settings with no built-in value; this build sets
  // neither, so the section names no endpoint and no key.
  ASSERT_TRUE(services::updater::build_update_host().empty());
  auto config = build_app_config();
  ASSERT_TRUE(config);
  ASSERT_EQ(config->plugins.size(), 1u);
  // The section must exist as an empty object: at() throws when the key is missing, and a null
  // value would not equal object().
  EXPECT_EQ(config->plugins.at("updater"), nlohmann::ordered_json::object());
}

TEST(AppConfig, UpdateHostSettingIsCheckedBeforeItShapesTheUrl) {
  // The double braces are literal characters of the expected URL, placeholders left unfilled. Code
  // that builds this URL through a fmt format string has to double them again, or they collapse to
  // single braces.
  EXPECT_EQ(*update_endpoint_for_host("updates.example.com:8443"),
            "https://updates.example.com:8443/api/updater/check/"
            "{{target}}-{{arch}}/{{arch}}/{{current_version}}");
  // Plain http only where nothing leaves the machine.
  EXPECT_EQ(*update_endpoint_for_host("127.0.0.1:8443"),
            "http://127.0.0.1:8443/api/updater/check/{{target}}-{{arch}}/{{arch}}/{{current_version}}");
  // With no port given, none is added: the slash follows the host directly.
  EXPECT_TRUE(update_endpoint_for_host("localhost")->starts_with("http://localhost/"));
  // A name that merely begins with "127." is not a loopback address, so it must get https; a plain
  // prefix test would wrongly choose http.
  EXPECT_TRUE(update_endpoint_for_host("127.example.com")->starts_with("https://"));
  // Each entry breaks a rule of "host or host:port": empty text, a scheme, a path, user
  // information, port 0, a port above 65535, a space, a query, a leading dot, a fragment, and a
  // port with a leading zero.
  for (std::string_view bad :
       {"", "https://evil.example", "evil.example/x", "me@evil.example", "evil.example:0",
        "evil.example:70000", "a b", "evil.example?x", ".example", "evil.example#", "evil.example:08"})
    EXPECT_FALSE(update_endpoint_for_host(bad)) << bad;
}

TEST(SemVer, ParsesTheStrictForm) {
  auto v = parse_semver("1.20.3-rc.1+build.7");
  ASSERT_TRUE(v);
  // The hyphen opens the pre-release part and the plus sign the build part; neither separator is
  // kept, which gives "rc.1" and "build.7".
  EXPECT_EQ(*v, (SemVer{1, 20, 3, "rc.1", "build.7"}));
  // Rejected in turn: a missing patch number, a leading zero, an empty pre-release, a letter as a
  // number, a numeric pre-release field with a leading zero, a fourth number, and empty text.
  for (std::string_view bad : {"1.2", "01.2.3", "1.2.3-", "1.2.x", "1.2.3-01", "1.2.3.4", ""})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(SemVer, OrdersAsTheStandardSays) {
  // Neighbours isolate single rules: alpha < alpha.1 (more fields rank higher), alpha.1 <
  // alpha.beta (numbers rank below words), beta.2 < beta.11 and 3.3.4 < 3.3.10 (compared as
  // numbers, not text), rc.1 < 1.0.0 (a pre-release precedes its release).
  const std::vector<std::string> ordered = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                            "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1",
                                            "1.2.0", "3.3.4", "3.3.10", "10.0.0"};
  // Writing i + 1 < size() avoids the unsigned wrap of size() - 1. The 13 versions give 12
  // neighbouring pairs, each checked in both directions so that a comparison with a one-sided sign
  // fails.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = *parse_semver(ordered[i]), b = *parse_semver(ordered[i + 1]);
    EXPECT_LT(compare_semver(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_semver(b, a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata takes no part in the order, so zero means equal rank, not identical text.
  EXPECT_EQ(compare_semver(*parse_semver("3.3.4+build.1"), *parse_semver("3.3.4")), 0);
}

// ---- icon ---------------------------------------------------------------------------------

// The test suite does not link libpng; it loads the system's copy to decode the icon file
// independently of the script that wrote both.
std::vector<std::uint8_t> decode_png_rgba(const fs::path& file, png_uint_32& w, png_uint_32& h) {
  // When the library is missing the result is empty and w and h stay untouched; the caller's size
  // check turns that into a test failure.
  void* lib = dlopen("libpng16.so.16", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return {};
  // decltype takes the function's type from png.h without evaluating the name, so no link-time
  // reference to libpng arises.
  auto begin = reinterpret_cast<decltype(&png_image_begin_read_from_file)>(
      dlsym(lib, "png_image_begin_read_from_file"));
  auto finish =
      reinterpret_cast<decltype(&png_image_finish_read)>(dlsym(lib, "png_image_finish_read"));
  auto release = reinterpret_cast<decltype(&png_image_free)>(dlsym(lib, "png_image_free"));
  std::vector<std::uint8_t> out;
  if (begin && finish && release) {
    png_image image{};
    // libpng checks the version field in the begin call, so it must be set first; the zeroed rest
    // marks the image as not yet opened.
    image.version = PNG_IMAGE_VERSION;
    if (begin(&image, file.c_str())) {
      // The order matters: begin fills in width and height from the header, the format then
      // requests 8-bit RGBA, and PNG_IMAGE_SIZE computes from both. A 16 by 16 icon gives 16 * 16
      // * 4 = 1024 bytes.
      image.format = PNG_FORMAT_RGBA;
      out.resize(PNG_IMAGE_SIZE(image));
      // A row stride of 0 means tightly packed rows. No background colour is needed because the
      // alpha channel is kept. A failed read clears the buffer so that partial pixels are not
      // taken for an image.
      if (!finish(&image, nullptr, out.data(), 0, nullptr)) out.clear();
      w = image.width;
      h = image.height;
      // png_image_free does nothing once the finish call has released the read state, so it can
      // run after success and failure alike.
      release(&image);
    }
  }
  // The three function pointers are invalid from here on; the pixels live in the vector and
  // outlast the library.
  dlclose(lib);
  return out;
}

std::string read_bytes(const fs::path& p) {
  // Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, not
  // an error.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DefaultWindowIcon, IsThe16PixelIconDecodedToRgba) {
  png_uint_32 w = 0, h = 0;
  auto pixels = decode_png_rgba(kIcons / "16x16.png", w, h);
  // This must stay a fatal check ahead of std::equal, which walks the length of pixels and would
  // run past the constant table if the decoded image were larger.
  ASSERT_EQ(pixels.size(), kDefaultWindowIconBytes) << "libpng could not decode the icon";
  EXPECT_EQ(w, 16u);
  EXPECT_EQ(h, 16u);
  EXPECT_EQ(kDefaultWindowIconBytes, 1024u);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), kDefaultWindowIconRgba.begin()));
}

TEST(DefaultWindowIcon, IcoHoldsTheSevenSizesSmallestFirst) {
  std::string ico = read_bytes(kIcons / "icon.ico");
  // A 6-byte header and seven 16-byte entries make 118 bytes; the check protects the unchecked
  // indexing below.
  ASSERT_GE(ico.size(), 6u + 7 * 16);
  // Reads little-endian values. The uint8_t casts stop a byte above 127 from being sign-extended
  // where char is signed.
  auto u16 = [&](std::size_t at) { return std::uint8_t(ico[at]) | std::uint8_t(ico[at + 1]) << 8; };
  // Both halves are widened to unsigned before the shift, since moving a set top bit within a
  // signed int could overflow.
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16;
  };
  ASSERT_EQ(u16(4), 7);
  const int sizes[] = {16, 24, 32, 48, 64, 128, 0};  // 0 stands for 256
  // Byte 0 of an entry is the image width. Entry i starts at 6 + 16 * i, so the 24-pixel one is
  // read at offset 22.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(std::uint8_t(ico[6 + 16 * i]), sizes[i]) << i;
  // Bytes 8 to 11 of an entry hold the image's length and bytes 12 to 15 its position in the file,
  // hence the swapped order in substr. The first image must be the PNG file byte for byte.
  std::string first = ico.substr(u32(6 + 12), u32(6 + 8));
  EXPECT_EQ(first, read_bytes(kIcons / "16x16.png"));
  for (int size : {24, 32, 48, 64, 128, 256})
    EXPECT_TRUE(fs::exists(kIcons / fmt::format("{0}x{0}.png", size))) << size;
}

// ---- catalogue ----------------------------------------------------------------------------

std::vector<std::string> keys_of(const auto& map) {
  // Keys come out in the container's own order, and callers compare the vector directly, so for a
  // sorted map the expected list must be sorted too.
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

// Shares one catalogue among its tests, because it is built once for the suite and deleted after
// the last test. Tests reach it through a const reference, so one test cannot change what the next
// one sees.
class Catalogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    catalogue_ = new PermissionCatalogue(build_permission_catalogue());
  }
  static void TearDownTestSuite() { delete catalogue_; }
  const PermissionCatalogue& cat() { return *catalogue_; }
  ResolvedPermissions resolve(std::string_view id) {
    // A fatal assertion cannot be used in a function that returns a value, so an unknown
    // identifier records a failure and yields an empty result for the test to continue with.
    auto r = cat().resolve(id);
    EXPECT_TRUE(r) << id;
    return r.value_or(ResolvedPermissions{});
  }
  // The command names of one area's resolution.
  static std::vector<std::string> names(const std::vector<CommandRef>& refs) {
    // The area is dropped here, so equal command names from two areas look the same; compare whole
    // CommandRef values where that matters.
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.command);
    return out;
  }
  static std::vector<std::string> paths(const std::vector<ScopeEntry>& entries) {
    std::vector<std::string> out;
    // at() throws for an entry without a "path" key, so this suits directory scopes only.
    for (const auto& e : entries) out.push_back(e.value.at("path").get<std::string>());
    return out;
  }
  static PermissionCatalogue* catalogue_;
};
PermissionCatalogue* Catalogue::catalogue_ = nullptr;

TEST_F(Catalogue, AreasCountsAndDescriptionsAreAsListed) {
  EXPECT_EQ(keys_of(cat().areas()),
            (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview",
                                      "core:window", "dialog", "fs", "notification", "opener",
                                      "updater"}));
  const std::map<std::string, std::size_t> expected = {
      {"core", 0},          {"core:app", 30},     {"core:event", 8},     {"core:image", 10},
      {"core:menu", 44},    {"core:path", 16},    {"core:resources", 2}, {"core:tray", 24},
      {"core:webview", 36}, {"core:window", 156}, {"dialog", 10},        {"fs", 140},
      {"notification", 32}, {"opener", 7},        {"updater", 8}};
  std::size_t total = 0, scoped = 0;
  for (const auto& [area, m] : cat().areas()) {
    EXPECT_EQ(m.permissions.size(), expected.at(area)) << area;
    // Only the fs area has named sets beside its default set.
    EXPECT_EQ(m.sets.size(), area == "fs" ? 151u : 0u) << area;
    ASSERT_TRUE(m.default_set) << area;
    EXPECT_TRUE(m.default_set->description.empty());
    EXPECT_FALSE(m.global_scope_schema);
    total += m.permissions.size();
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description || p.version || p.platforms || p.scope_deny) << id;
      if (p.scope_allow) ++scoped;
    }
    for (const auto& [id, s] : m.sets) EXPECT_TRUE(s.description.empty()) << id;
  }
  // This is the sum of the table above, so adding a permission means changing both its area's
  // count and this total.
  EXPECT_EQ(total, 523u);
  EXPECT_EQ(scoped, 76u);
}

TEST_F(Catalogue, LookupFindsExactIdentifiersOnly) {
  EXPECT_TRUE(cat().lookup("core:app:allow-app-hide"));
  EXPECT_FALSE(cat().lookup("core:app:allow-app-hid"));
  // One letter short and one letter too many must both miss, which rules out prefix matching. A
  // bare name without its area misses as well.
  EXPECT_FALSE(cat().lookup("core:app:allow-app-hides"));
  EXPECT_FALSE(cat().lookup("core:nothing:default"));
  EXPECT_FALSE(cat().lookup("allow-app-hide"));
  auto set = cat().lookup("fs:allow-appdata-read");
  ASSERT_TRUE(set);
  EXPECT_TRUE(std::holds_alternative<const PermissionSet*>(*set));
}

TEST_F(Catalogue, DefaultSetsKeepTheirWrittenOrder) {
  auto members = [&](std::string_view area) { return cat().find_area(area)->default_set->members; };
  // This order is not alphabetical (install comes before download-and-install), so keeping the
  // members in a sorted container would fail.
  EXPECT_EQ(members("updater"),
            (std::vector<std::string>{"allow-check", "allow-download", "allow-install",
                                      "allow-download-and-install"}));
  // Members of "core" name another area's set in full, while members of the other areas checked
  // here are bare names.
  EXPECT_EQ(members("core").front(), "core:path:default");
  EXPECT_EQ(members("notification").front(), "allow-is-permission-granted");
  EXPECT_EQ(members("notification").back(), "allow-permission-state");
  EXPECT_EQ(members("core:app")[2], "allow-shell-version");
}

TEST_F(Catalogue, ResolvingExpandsSetsAcrossAreas) {
  auto core = resolve("core:default");
  std::size_t expected = 0;
  for (std::string_view area :
       {"core:path", "core:event", "core:window", "core:webview", "core:app", "core:image",
        "core:resources", "core:menu", "core:tray"})
    expected += resolve(fmt::format("{}:default", area)).commands_allow.size();
  // The sum matches only if nothing is merged across areas: commands are told apart by area and
  // name together.
  EXPECT_EQ(core.commands_allow.size(), expected);
  // The same command name in two areas stays two commands.
  for (const char* area : {"core:image", "core:menu", "core:tray"}) {
    CommandRef ref{area, "new"};
    EXPECT_NE(std::find(core.commands_allow.begin(), core.commands_allow.end(), ref),
              core.commands_allow.end())
        << area;
  }
  EXPECT_EQ(resolve("core:menu:default").commands_allow.size(), 22u);

  auto opener = resolve("opener:default");
  EXPECT_EQ(names(opener.commands_allow),
            (std::vector<std::string>{"open_url", "reveal_item_in_dir"}));
  EXPECT_EQ(opener.scope_allow.size(), 4u);
  EXPECT_TRUE(resolve("opener:allow-default-urls").commands_allow.empty());

  // Identifiers use hyphens and commands underscores, and a deny- permission fills commands_deny
  // instead of commands_allow.
  EXPECT_EQ(names(resolve("core:menu:allow-remove").commands_allow),
            std::vector<std::string>{"remove"});
  EXPECT_EQ(names(resolve("updater:deny-download-and-install").commands_deny),
            std::vector<std::string>{"download_and_install"});
  // A permission's name need not match its command: allow-confirm grants message.
  EXPECT_EQ(names(resolve("dialog:allow-confirm").commands_allow),
            std::vector<std::string>{"message"});
}

TEST_F(Catalogue, FileSystemSetsPairAGroupWithADirectoryScope) {
  auto def = resolve("fs:default");
  EXPECT_EQ(
      names(def.commands_allow),
      (std::vector<std::string>{"mkdir", "read_dir", "read_file", "read_text_file",
                                "read_text_file_lines", "read_text_file_lines_next", "exists"}));
  EXPECT_TRUE(def.commands_deny.empty() && def.scope_allow.empty());
  auto deny_default = resolve("fs:deny-default");
  // The set resolves without granting or denying a command; its scope is not checked here.
  EXPECT_TRUE(deny_default.commands_allow.empty() && deny_default.commands_deny.empty());

  // Allow and deny are not mirror images: allowing write-file brings open and write with it, while
  // denying it names write_file alone.
  EXPECT_EQ(names(resolve("fs:allow-write-file").commands_allow),
            (std::vector<std::string>{"write_file", "open", "write"}));
  EXPECT_EQ(names(resolve("fs:deny-write-file").commands_deny),
            std::vector<std::string>{"write_file"});
  EXPECT_EQ(names(resolve("fs:deny-read-text-file-lines").commands_deny),
            std::vector<std::string>{"read_text_file_lines"});

  EXPECT_EQ(paths(resolve("fs:scope-app-index").scope_allow),
            (std::vector<std::string>{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE",
                                      "$APPLOG"}));
  auto app_read = resolve("fs:allow-app-read-recursive");
  EXPECT_EQ(app_read.commands_allow.size(), 14u);
  EXPECT_EQ(app_read.scope_allow.size(), 10u);
  // Two entries are needed: the directory itself and its direct children.
  EXPECT_EQ(paths(resolve("fs:allow-audio-write").scope_allow),
            (std::vector<std::string>{"$AUDIO", "$AUDIO/*"}));
  EXPECT_EQ(paths(resolve("fs:allow-log-read").scope_allow),
            (std::vector<std::string>{"$LOG", "$LOG/*"}));
  // A set's members pair a command group with a directory scope; the scope comes second.
  EXPECT_EQ(cat().find_area("fs")->sets.at("allow-exe-meta").members[1], "scope-exe-index");

  // Byte order: a name that starts another sorts first.
  const auto& perms = cat().find_area("fs")->permissions;
  auto pos = [&](const char* id) { return std::distance(perms.begin(), perms.find(id)); };
  EXPECT_LT(pos("scope-app"), pos("scope-app-index"));
  // The hyphen sorts before the letters in byte order, so "scope-app-index" precedes
  // "scope-appcache".
  EXPECT_LT(pos("scope-app-index"), pos("scope-appcache"));
  EXPECT_LT(pos("deny-watch"), pos("deny-webview-data-linux"));
  const auto& sets = cat().find_area("fs")->sets;
  EXPECT_EQ(sets.begin()->first, "allow-app-meta");
  EXPECT_EQ(std::prev(sets.end())->first, "deny-default");
}

// ---- capability list and authority ----------------------------------------------------------

TEST(CapabilityList, MainWindowGrantsTheListedOperationsOnly) {
  CapabilityList list = main_window_capability_list(BuildKind::development);
  std::size_t grants = 0;
  std::map<std::size_t, int> by_count;
  for (const auto& [key, g] : list.allowed) {
    grants += g.size();
    ++by_count[g.size()];
    for (const auto& grant : g) {
      ASSERT_EQ(grant.window_patterns.size(), 1u);
      EXPECT_EQ(grant.window_patterns[0].source(), "main");
      EXPECT_TRUE(grant.webview_patterns.empty());
      EXPECT_EQ(grant.context.kind, GrantContext::Kind::local);
    }
  }
  EXPECT_EQ(list.allowed.size(), 131u);
  EXPECT_EQ(grants, 190u);
  // The histogram agrees with both totals: 79 + 45 + 7 = 131 commands, and 79 * 1 + 45 * 2 + 7 * 3
  // = 190 grants. A command has several grants when more than one permission allows it.
  EXPECT_EQ(by_count, (std::map<std::size_t, int>{{1, 79}, {2, 45}, {3, 7}}));
  EXPECT_TRUE(list.denied.empty());
  EXPECT_FALSE(list.check_app_commands);

  const ScopePair& fs_scope = list.area_scopes.at("fs");
  EXPECT_EQ(fs_scope.allow.size(), 4u);
  // One deny entry is expected per protected name, so extending that list needs no change here.
  EXPECT_EQ(fs_scope.deny.size(), app_data_denied_names().size());

  CapabilityList release = main_window_capability_list(BuildKind::release);
  // The development list denies nothing, while the release list denies these three. Keys have the
  // form "plugin:area|command" without the "core:" prefix of the permission area.
  EXPECT_EQ(keys_of(release.denied),
            (std::vector<std::string>{"plugin:webview|create_webview_window",
                                      "plugin:webview|internal_toggle_devtools",
                                      "plugin:window|create"}));
}

TEST(CapabilityAuthority, AdmitsGrantedOperationsFromTheMainWindowOnly) {
  // The release list is used so that the explicit denials are in force; the devtools row depends
  // on it.
  CapabilityAuthority authority(build_permission_catalogue(),
                                main_window_capability_list(BuildKind::release));
  struct Case {
    std::string_view name;
    std::string_view window;
    std::optional<std::string_view> remote;
    std::string_view refusal;  // empty: admitted
  };
  // Refusals are compared as whole texts. set_title is admitted on main but refused on signin with
  // the window named; show is refused on main without a window in the text. A remote origin is
  // refused even for a command that is admitted locally.
  const Case cases[] = {
      {"plugin:window|set_title", "main", {}, ""},
      {"plugin:app|name", "main", {}, ""},
      {"plugin:fs|read_file", "main", {}, ""},
      {"session_list", "main", {}, ""},
      {"plugin:window|set_title",
       "signin",
       {},
       "plugin:window|set_title not allowed on window \"signin\". Permissions associated with "
       "this command: core:window:allow-set-title"},
      {"plugin:window|show",
       "main",
       {},
       "plugin:window|show not allowed. Permissions associated with this command: "
       "core:window:allow-show"},
      {"plugin:opener|open_url",
       "main",
       {},
       "plugin:opener|open_url not allowed. Permissions associated with this command: "
       "opener:allow-open-url"},
      {"plugin:dialog|message",
       "signin",
       {},
       "plugin:dialog|message not allowed on window \"signin\". Permissions associated with "
       "this command: dialog:allow-ask, dialog:allow-confirm, dialog:allow-message"},
      {"plugin:shell|execute",
       "main",
       {},
       "plugin:shell|execute not allowed. Permissions associated with this command: none"},
      {"plugin:window",
       "main",
       {},
       "plugin:window not allowed. Permissions associated with this command: none"},
      {"plugin:webview|internal_toggle_devtools",
       "main",
       {},
       "plugin:webview|internal_toggle_devtools not allowed. Command explicitly denied"},
      {"plugin:app|name", "main", "https://evil.example",
       "plugin:app|name not allowed for origin https://evil.example. Permissions associated "
       "with this command: core:app:allow-name"},
      {"session_list", "main", "https://evil.example",
       "session_list not allowed for origin https://evil.example"},
  };
  for (const auto& c : cases) {
    auto r = authority.admit({c.name, c.window, c.window, c.remote});
    if (c.refusal.empty()) {
      // The streamed r.error() is evaluated only when the expectation fails, so it is not read
      // from a result that holds a value.
      EXPECT_TRUE(r) << c.name << " on " << c.window << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name << " on " << c.window;
      EXPECT_EQ(r.error().text(), c.refusal);
    }
  }
  // The catalogue has a notification area, but knowing a permission does not grant it: the main
  // window is still refused these commands.
  for (std::string_view cmd : {"notify", "show", "is_permission_granted"})
    EXPECT_FALSE(authority.admit({fmt::format("plugin:notification|{}", cmd), "main", "main", {}}));

  auto fs_call = authority.admit({"plugin:fs|mkdir", "main", "main", {}});
  ASSERT_TRUE(fs_call);
  EXPECT_EQ(fs_call->area, "fs");
  // An admitted call carries the grants that matched; scope_of takes that call to work out its
  // paths.
  EXPECT_EQ(fs_call->grants.size(), 3u);
  EXPECT_EQ(authority.admit({"plugin:window|title", "main", "main", {}})->area, "core:window");
}

TEST(CapabilityAuthority, FileScopeIsTheDataFolderWithoutTheDatabase) {
  CapabilityAuthority authority(build_permission_catalogue(), main_window_capability_list());
  auto call = authority.admit({"plugin:fs|read_file", "main", "main", {}});
  ASSERT_TRUE(call);
  // Admitting the command does not settle which file it may touch, so the path needs this second
  // check.
  ScopePair scope = authority.scope_of(*call);
  const fs::path data = "/home/u/.local/share/com.corvane.app";
  PathVariables vars{{"$APPDATA", data}};
  struct Case {
    fs::path path;
    bool allowed;
  };
  // Dot-dot parts are resolved before matching: sub/../notes.md counts as notes.md,
  // x/../corvane.db is still the denied database, and ../other lies outside the folder. Hidden
  // names, logs and relative paths are refused as well.
  const Case cases[] = {
      {data, true},
      {data / "settings.json", true},
      {data / "sub" / ".." / "notes.md", true},
      {data / "logs" / "a.log", false},
      {data / "corvane.db", false},
      {data / "corvane.db-wal", false},
      {data / "corvane.db-shm", false},
      {data / "corvane.db-journal", false},
      {data / "x" / ".." / "corvane.db", false},
      {data / ".." / "other", false},
      {data / ".hidden", false},
      {"/etc/passwd", false},
      {"relative/settings.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_in_scope(scope, c.path, vars), c.allowed) << c.path;
  // Without a value for $APPDATA the scope's patterns match nothing, so a path allowed above is
  // refused.
  EXPECT_FALSE(path_in_scope(scope, data / "settings.json", PathVariables{}));

  // A double star reaches all depths and the directory itself, but not hidden names such as .ssh.
  // /home/user2 shares the leading text "/home/u" but not the path component, so it must not
  // match.
  ScopePair deep{{ScopeEntry::path("$HOME/**")}, {}};
  PathVariables home{{"$HOME", "/home/u"}};
  EXPECT_TRUE(path_in_scope(deep, "/home/u/a/b/c.txt", home));
  EXPECT_TRUE(path_in_scope(deep, "/home/u", home));
  EXPECT_FALSE(path_in_scope(deep, "/home/u/.ssh/id", home));
  EXPECT_FALSE(path_in_scope(deep, "/home/user2/a", home));
}

TEST(GlobPattern, MatchesLabels) {
  EXPECT_TRUE(GlobPattern("main").matches("main"));
  EXPECT_FALSE(GlobPattern("main").matches("main2"));
  EXPECT_TRUE(GlobPattern("sign*").matches("signin"));
  // The star has to take "a-b", past the first hyphen, so a matcher that stops at the first fit
  // would fail. In "a-bc" two letters follow the only hyphen, and the question mark takes exactly
  // one.
  EXPECT_TRUE(GlobPattern("*-?").matches("a-b-c"));
  EXPECT_FALSE(GlobPattern("*-?").matches("a-bc"));
}

// ---- the whole record ---------------------------------------------------------------------

TEST(GeneratedContext, BuildsOnItsOwnThreadAroundTheAssetTable) {
  auto ctx = build_generated_context_on_thread(
      std::span<const shell::EmbeddedAsset>(shell::kEmbeddedAssets, shell::kEmbeddedAssetCount));
  ASSERT_TRUE(ctx) << ctx.error().text();
  EXPECT_EQ(ctx->web_assets.assets.size(), shell::kEmbeddedAssetCount);
  // Equal pointers show that the table is referred to and not copied, so it must outlive the
  // context; the icon pixels are checked the same way below.
  EXPECT_EQ(ctx->web_assets.assets.data(), shell::kEmbeddedAssets);
  EXPECT_EQ(ctx->default_window_icon.rgba.data(), kDefaultWindowIconRgba.data());
  EXPECT_EQ(ctx->default_window_icon.width, 16u);
  EXPECT_FALSE(ctx->app_icon);
  EXPECT_EQ(ctx->config.identity.version, "3.3.4");
  EXPECT_TRUE(ctx->authority.admit({"plugin:window|set_title", "main", "main", {}}));

  auto no_thread = build_generated_context_on_thread({}, 1);  // below any thread's minimum
  ASSERT_FALSE(no_thread);
  // A thread that cannot start must come back as an error result, with this code to recognise it
  // by. The message is fixed text: it says 8MiB although the test asked for a size of 1.
  EXPECT_EQ(no_thread.error().code, kContextThreadFailed);
  EXPECT_EQ(no_thread.error().message, "unable to create thread with 8MiB stack");
}

}  // namespace
}  // namespace corvane::app_context
