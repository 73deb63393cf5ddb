#pragma once
// The client-feature handshake of a session: once the slot data is applied and the feature
// modules are configured, every supported feature says whether it actually turned on, and the
// seed's declared features are sorted into honoured and dark ones. The session logs the verdict
// here; the toasts are the core tick's.
//
// Log target: "kestrune_tessary::feature_handshake".

#include <span>
#include <string>

#include <boost/json/fwd.hpp>

#include "kestrune_tessary/core/seed_config.hpp"
#include "ks_logic/core/feature_handshake.hpp"

namespace kestrune_tessary::feature_handshake {

using FeatureArmInputs = ks_logic::feature_handshake::FeatureArmFacts;
using ks_logic::feature_handshake::FeatureHandshakeOutcome;

// The facts the arm predicates read, from the applied configuration and the module state. A
// feature whose module is not part of this build reads as not armed.
FeatureArmInputs collect_arm_inputs(const core::SeedConfig& config);

// Evaluates the arm table on `inputs`, sorts `declared` and logs the handshake.
FeatureHandshakeOutcome reconcile(std::span<const std::string> declared, const FeatureArmInputs& inputs);

}  // namespace kestrune_tessary::feature_handshake
