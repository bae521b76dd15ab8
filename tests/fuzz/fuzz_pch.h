// The fuzz targets' precompiled header: the heavy headers their sources share, parsed once with
// the sanitizer flags. Unlike the product's header it keeps the JSON templates implicit: an
// explicit instantiation of every member, compiled with the sanitizers, costs more than the
// few members the fuzzed readers use.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
