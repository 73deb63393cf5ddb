#pragma once
// The item reconciler's pure logic: configuration and tables, entries and their texts, planner,
// bundle receipts.

#include "ks_logic/delivery/bundle_receipt.hpp"
#include "ks_logic/delivery/reconcile_config.hpp"
#include "ks_logic/delivery/reconcile_entries.hpp"
#include "ks_logic/delivery/reconcile_planner.hpp"
