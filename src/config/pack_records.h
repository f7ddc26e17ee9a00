// Pack records: the catalogue's entries normalised to `PackRecord` objects that always hold the
// same 19 keys with values of known kinds, and the one pack the launcher works with.
// Any thread; no shared state of its own (selected_pack takes the locks of the configuration and
// settings loads, one at a time).
#pragma once

#include <cstddef>
#include <vector>

#include "config/config.h"
#include "core/json.h"

namespace veltrin {

using PackRecord = json;

// One catalogue element (any JSON value) at `position` (from 0) as a record with defaults.
PackRecord normalize_pack(const json& entry, size_t position);

// `normalize_pack` of every element of the configuration's "packs", in order.
std::vector<PackRecord> config_packs(const LauncherConfig& config);

// Of the visible records (those whose "visible" is not false): the first whose "id" equals the
// settings' "pack_id" byte for byte, else the first visible one; with none visible the first
// record; with none at all a built-in four-key "tfg" record.
PackRecord select_pack(const std::vector<PackRecord>& records, const json& settings);

// The selected pack from a fresh configuration and fresh settings (a copy).
PackRecord selected_pack();

}  // namespace veltrin
