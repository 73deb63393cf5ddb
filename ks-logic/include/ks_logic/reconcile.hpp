#pragma once
// The item reconciler's pure logic: configuration and tables, entries and their texts, planner.

#include "ks_logic/reconcile_config.hpp"
#include "ks_logic/reconcile_entries.hpp"
#include "ks_logic/reconcile_planner.hpp"
