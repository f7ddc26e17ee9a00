// The "rules" lists of game version files: whether a library or an argument applies on a
// platform. Shared by the game-file downloads and the launch.
//
// Only a rule's "action" and its "os" "name" are read; rules that name "features" are ignored
// (the launcher asks for no optional feature), and "os" members other than "name" ("arch",
// "version") are not looked at. Pure functions; any thread.
#pragma once

#include "core/json.h"
#include "platform/platform_values.h"

namespace veltrin {

// `rules`: the value of a "rules" member, or null when the item has none. True for none, a value
// that is not an array and an empty array. Otherwise the rules are applied in order, starting
// from "not allowed": a rule with "features" is skipped; a rule whose "os" is an object with a
// text "name" counts only when that name is the platform's library OS name; every other rule
// counts. A rule that counts sets the answer to whether its "action" is exactly "allow".
bool rules_allow(const json* rules, const PlatformValues& platform);

// The item's "rules" member, or null when it has none (or is not an object).
const json* rules_of(const json& item);

}  // namespace veltrin
