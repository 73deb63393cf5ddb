#pragma once
// The item reconciler's pure logic: configuration and tables, entries and their texts, planner.

#include "ks_logic/delivery/reconcile_config.hpp"
#include "ks_logic/delivery/reconcile_entries.hpp"
#include "ks_logic/delivery/reconcile_planner.hpp"
