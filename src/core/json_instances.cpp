// The one place nlohmann::json and nlohmann::ordered_json (and their serialisers) are
// instantiated; every other unit sees them as extern templates (src/core/pch.h), so their
// members are compiled once, optimised, and the test suites (built without optimisation) link
// these copies instead of making their own.
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
