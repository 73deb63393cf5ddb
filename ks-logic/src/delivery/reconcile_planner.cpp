#include "ks_logic/delivery/reconcile_planner.hpp"

#include "ks_logic/delivery/bundle_receipt.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

namespace ks_logic::reconcile {

using Entry = LedgerEntry;

// ---------------------------------------------------------------------------------------------
// Construction and configuration

Reconciler::Reconciler(ReconcileConfig config, ReceiveIndex watermark, std::optional<ReconcileTables> tables)
    : config_(std::make_shared<const ReconcileConfig>(std::move(config))),
      tables_(tables ? std::move(*tables) : derive_tables(*config_)),
      room_seed_(config_->room_seed),
      watermark_(watermark) {}

Reconciler Reconciler::fresh(ReconcileConfig config, std::optional<ReconcileTables> tables) {
    Reconciler reconciler(std::move(config), 0, std::move(tables));
    reconciler.watermark_ = fresh_watermark(reconciler.tables_);
    return reconciler;
}

Reconciler Reconciler::resume(ReconcileConfig config, bool has_stored, ReceiveIndex stored_watermark,
                              ReceiveIndex receive_cursor, bool start_fresh,
                              std::optional<ReconcileTables> tables) {
    if (start_fresh) {
        return fresh(std::move(config), std::move(tables));
    }
    if (has_stored && stored_watermark <= receive_cursor) {
        return Reconciler(std::move(config), stored_watermark, std::move(tables));
    }
    if (receive_cursor <= 0) {
        return fresh(std::move(config), std::move(tables));
    }
    return Reconciler(std::move(config), receive_cursor, std::move(tables));
}

void Reconciler::adopt_owed(std::span<const std::uint32_t> owed_goods,
                            std::span<const std::uint32_t> owed_armour) {
    for (std::uint32_t goods : owed_goods) {
        owed_goods_.insert(goods);
        tables_.unique_goods.try_emplace(goods);  // a wanted good keeps its riders
    }
    for (std::uint32_t armour : owed_armour) {
        owed_armour_.insert(armour);
        tables_.unique_protectors.insert(armour);
    }
}

void Reconciler::restore_ledger_position(LedgerPosition position) {
    if (position.index == watermark_ && position.done > 0) {
        ledger_position_ = position;
    }
}

PreparedConfig prepare_config(ReconcileConfig config, std::shared_ptr<const ReconcileConfig> current) {
    PreparedConfig prepared;
    prepared.same = current != nullptr && config == *current;
    prepared.compared_with = std::move(current);
    if (!prepared.same) {
        prepared.tables = derive_tables(config);
        prepared.config = std::make_shared<const ReconcileConfig>(std::move(config));
    }
    return prepared;
}

void Reconciler::set_config(ReconcileConfig config) {
    if (config == *config_) {
        return;
    }
    ReconcileTables tables = derive_tables(config);
    take_config(std::make_shared<const ReconcileConfig>(std::move(config)), tables);
}

bool Reconciler::set_prepared_config(PreparedConfig& prepared) {
    if (prepared.compared_with != config_) {
        return false;
    }
    if (prepared.same) {
        return true;
    }
    take_config(std::move(prepared.config), prepared.tables);
    return true;
}

// Puts `config` and `tables` in place and leaves the ones they replace in the arguments.
void Reconciler::take_config(std::shared_ptr<const ReconcileConfig>&& config_in, ReconcileTables& tables) {
    std::shared_ptr<const ReconcileConfig> incoming = std::move(config_in);
    const ReconcileConfig& config = *incoming;
    if (!config.room_seed.empty() && config.room_seed != room_seed_) {
        // Another room: nothing delivered for the old one says anything about this one.
        watermark_ = fresh_watermark(tables);
        bundle_cursor_.reset();
        kept_receipt_.reset();
        ledger_position_.reset();
        owed_goods_.clear();
        owed_armour_.clear();
    } else {
        for (std::uint32_t goods : owed_goods_) {
            tables.unique_goods.try_emplace(goods);
        }
        tables.unique_protectors.insert(owed_armour_.begin(), owed_armour_.end());
    }
    // An empty seed means the core does not know the room right now, not that it changed; the
    // known seed is kept so that its return is not mistaken for another room (which would
    // reset the watermark and deliver the whole ledger again).
    if (!config.room_seed.empty()) {
        room_seed_ = config.room_seed;
    }
    std::swap(tables_, tables);
    config_in = std::exchange(config_, std::move(incoming));
}

// ---------------------------------------------------------------------------------------------
// Observation and pending entries

ReconcileObservation observe(const Reconciler& reconciler, ReconcileBackend& backend,
                             bool goods_gate_open, bool read_flags) {
    ReconcileObservation observation;
    const ReconcileTables& tables = reconciler.tables_;
    if (read_flags) {
        for (std::uint32_t flag : tables.flags) {
            observation.flags.emplace(flag, backend.get_flag(flag));
        }
    }
    if (goods_gate_open) {
        for (const auto& [goods, riders] : tables.unique_goods) {
            if (backend.holds_goods(goods)) {
                observation.held_goods.insert(goods);
            }
        }
        for (std::uint32_t armour : tables.unique_protectors) {
            if (backend.holds_protector(armour)) {
                observation.held_protectors.insert(armour);
            }
        }
    }
    observation.watermark = reconciler.watermark_;
    observation.ledger_position = reconciler.ledger_position_;
    return observation;
}

std::vector<LedgerEntry> pending_entries(const ReconcileTables& tables,
                                         const ReconcileObservation& observation) {
    bool cut = false;
    return pending_entries(tables, observation, SIZE_MAX, cut);
}

std::vector<LedgerEntry> pending_entries(const ReconcileTables& tables,
                                         const ReconcileObservation& observation,
                                         std::size_t ledger_limit, bool& cut) {
    cut = false;
    std::vector<LedgerEntry> entries;
    for (std::uint32_t flag : tables.flags) {
        auto it = observation.flags.find(flag);
        if (it == observation.flags.end() || !it->second) {
            entries.emplace_back(Entry::SetFlag{flag});
        }
    }
    for (const auto& [goods, riders] : tables.unique_goods) {
        if (!observation.held_goods.contains(goods)) {
            entries.emplace_back(Entry::GrantUnique{goods, riders});
        }
    }
    for (std::uint32_t armour : tables.unique_protectors) {
        if (!observation.held_protectors.contains(armour)) {
            entries.emplace_back(Entry::GrantUniqueProtector{armour});
        }
    }

    // Both tables are kept sorted by index, so what is owed is a merge of their tails from the
    // watermark on: this runs every frame, and a long stream must not be re-sorted each time.
    const ReceiveIndex watermark = observation.watermark;
    auto grant = std::partition_point(tables.ledger.begin(), tables.ledger.end(),
                                      [&](const LedgerGrant& g) { return g.index < watermark; });
    auto bundle = std::partition_point(tables.bundles.begin(), tables.bundles.end(),
                                       [&](const BundleGrant& b) { return b.index < watermark; });
    // The entries of the held index that this process already carried out are not owed again.
    std::optional<ReceiveIndex> held;
    std::size_t skip = 0;
    if (const auto& position = observation.ledger_position) {
        held = position->index;
        skip = position->done;
    }
    const auto push = [&](ReceiveIndex index, auto&& entry) {
        if (held && index == *held && skip > 0) {
            --skip;
            return;
        }
        entries.emplace_back(std::forward<decltype(entry)>(entry));
    };
    std::size_t looked_at = 0;
    std::optional<ReceiveIndex> last_index;
    while (grant != tables.ledger.end() || bundle != tables.bundles.end()) {
        const bool grant_next = bundle == tables.bundles.end() ||
                                (grant != tables.ledger.end() && grant->index <= bundle->index);
        const ReceiveIndex next_index = grant_next ? grant->index : bundle->index;
        if (looked_at >= ledger_limit && next_index != last_index) {
            cut = true;
            break;
        }
        ++looked_at;
        last_index = next_index;
        // Ledger grants come before bundles at one index.
        if (grant_next) {
            if (grant->grant) {
                push(grant->index, Entry::GrantLedgered{grant->index, grant->full_id, grant->qty});
            } else {
                push(grant->index, Entry::SkipLedgered{grant->index});
            }
            ++grant;
        } else {
            push(bundle->index, Entry::GrantBundle{bundle->index, bundle->members});
            ++bundle;
        }
    }
    return entries;
}

void retain_classes(std::vector<LedgerEntry>& entries, const ApplyClasses& classes) {
    std::erase_if(entries, [&](const LedgerEntry& entry) {
        if (std::holds_alternative<Entry::GrantUniqueProtector>(entry.value)) {
            return !classes.goods && !classes.ledger;  // what bundles left owed
        }
        switch (entry.action_class()) {
            case ActionClass::Flags: return !classes.flags;
            case ActionClass::Goods: return !classes.goods;
            case ActionClass::Ledger: return !classes.ledger;
        }
        return true;
    });
}

void drop_parked_goods(std::vector<LedgerEntry>& entries, const std::set<std::uint32_t>& parked) {
    std::erase_if(entries, [&](const LedgerEntry& entry) {
        const auto* grant = std::get_if<Entry::GrantUnique>(&entry.value);
        return grant != nullptr && parked.contains(grant->goods);
    });
}

void drop_parked_armour(std::vector<LedgerEntry>& entries, const std::set<std::uint32_t>& parked) {
    std::erase_if(entries, [&](const LedgerEntry& entry) {
        const auto* grant = std::get_if<Entry::GrantUniqueProtector>(&entry.value);
        return grant != nullptr && parked.contains(grant->armour);
    });
}

void drop_parked_flags(std::vector<LedgerEntry>& entries, const std::set<std::uint32_t>& parked) {
    std::erase_if(entries, [&](const LedgerEntry& entry) {
        const auto* write = std::get_if<Entry::SetFlag>(&entry.value);
        return write != nullptr && parked.contains(write->flag);
    });
}

// ---------------------------------------------------------------------------------------------
// One pass

// The working state of one pass: its budgets, its verdict bits and the plan it fills.
class PassRunner {
public:
    PassRunner(Reconciler& reconciler, ReconcileBackend& backend, const GrantPacing& pacing)
        : r_(reconciler), backend_(backend), pacing_(pacing) {}

    ReconcilePlan run(const ApplyClasses& classes, bool held_wanted) {
        const BackendSnapshot snapshot = backend_.snapshot();

        // Re-arm the grant-stall guard at every world edge, even one seen while unstable: a
        // load may have brought back what would not show before.
        if (!r_.epoch_ || *r_.epoch_ != snapshot.world_epoch) {
            r_.epoch_ = snapshot.world_epoch;
            r_.unique_attempts_.clear();
            r_.parked_uniques_.clear();
            r_.flag_attempts_.clear();
            r_.parked_flags_.clear();
        }
        if (!snapshot.stable()) {
            plan_.unstable = true;
            return std::move(plan_);
        }

        const bool gate = snapshot.goods_gate_open();
        const ApplyClasses effective{classes.flags, classes.goods && gate, classes.ledger && gate};
        if (effective.ledger) {
            resume_from_receipt();
        }

        // The flags are read for the flags class and for flags still being tried or parked; a pass
        // that needs neither (deliveries left to the older path) does not read every desired flag
        // on every frame to throw the readings away.
        const bool read_flags = effective.flags || !r_.flag_attempts_.empty() || !r_.parked_flags_.empty();
        // Likewise the bag: what it holds settles goods still tried, parked or owed, and feeds the
        // goods class; a pass with none of them, for a caller that does not want the held lists,
        // would look through it every frame for nothing.
        const bool read_bag = held_wanted || effective.goods || !r_.unique_attempts_.empty() ||
                              !r_.parked_uniques_.empty() || !r_.owed_goods_.empty() || !r_.owed_armour_.empty();
        const ReconcileObservation observation = observe(r_, backend_, gate && read_bag, read_flags);
        forget_settled(observation);

        // A pass that may not act on the ledger looks at none of it: what is owed there waits at
        // the watermark for a pass that may.
        bool cut = false;
        std::vector<LedgerEntry> entries =
            pending_entries(r_.tables_, observation, effective.ledger ? kLedgerEntriesPerPass : 0, cut);
        cut = cut && effective.ledger;
        retain_classes(entries, effective);
        drop_parked_goods(entries, r_.parked_uniques_);
        drop_parked_armour(entries, r_.parked_uniques_);
        drop_parked_flags(entries, r_.parked_flags_);

        plan_.held_goods.assign(observation.held_goods.begin(), observation.held_goods.end());
        plan_.held_protectors.assign(observation.held_protectors.begin(),
                                     observation.held_protectors.end());
        if (entries.empty()) {
            // With the gate closed the goods and ledger classes were never looked at.
            plan_.converged = gate;
            return std::move(plan_);
        }

        may_grant_ = pacing_.interval_ms == 0 || !r_.last_grant_ms_ ||
                     (snapshot.ms_since_start >= *r_.last_grant_ms_ &&
                      snapshot.ms_since_start - *r_.last_grant_ms_ >= pacing_.interval_ms);

        phase_one(entries);
        const bool stopped = !phase_two(entries);

        if (granted_) {
            r_.last_grant_ms_ = snapshot.ms_since_start;
        }
        // With the gate closed the goods and ledger classes were never looked at, so a pass that
        // did every flag has still not caught up.
        plan_.converged =
            gate && !stopped && !deferred_ && !cut && plan_.applied.size() == entries.size();
        return std::move(plan_);
    }

private:
    // What shows in the desired state needs no more attempts and is no longer owed.
    void forget_settled(const ReconcileObservation& observation) {
        for (std::uint32_t goods : observation.held_goods) {
            r_.unique_attempts_.erase(goods);
            r_.parked_uniques_.erase(goods);
            r_.owed_goods_.erase(goods);
        }
        // A piece seen held is delivered for good: wanted no longer, so that one sold afterwards
        // is not handed out again.
        for (std::uint32_t armour : observation.held_protectors) {
            r_.unique_attempts_.erase(armour);
            r_.parked_uniques_.erase(armour);
            r_.owed_armour_.erase(armour);
            r_.tables_.unique_protectors.erase(armour);
        }
        for (const auto& [flag, value] : observation.flags) {
            if (value) {
                r_.flag_attempts_.erase(flag);
                r_.parked_flags_.erase(flag);
            }
        }
    }

    bool grant_budget_left() const { return may_grant_ && grants_ < pacing_.burst; }

    void count_grant() {
        ++grants_;
        granted_ = true;
    }

    // An accepted grant that did not show; the third one parks the id until the next world edge.
    void note_unique_stall(std::uint32_t id, bool armour) {
        std::uint32_t& attempts = r_.unique_attempts_[id];
        ++attempts;
        if (attempts >= kGrantStallThreshold && r_.parked_uniques_.insert(id).second) {
            plan_.parked_uniques.push_back(id);
            if (armour) {
                plan_.parked_armour.push_back(id);
            }
        }
    }

    void note_unique_shown(std::uint32_t id) { r_.unique_attempts_.erase(id); }

    // Flags and goods. A spent budget skips an entry without ending the walk, so flag writes go
    // on after the grant budget is spent and the other way round.
    void phase_one(const std::vector<LedgerEntry>& entries) {
        for (const LedgerEntry& entry : entries) {
            if (const auto* write = std::get_if<Entry::SetFlag>(&entry.value)) {
                set_flag(entry, write->flag);
            } else if (const auto* goods = std::get_if<Entry::GrantUnique>(&entry.value)) {
                grant_goods(entry, *goods);
            } else if (const auto* armour = std::get_if<Entry::GrantUniqueProtector>(&entry.value)) {
                grant_armour(entry, armour->armour);
            }
        }
    }

    void set_flag(const LedgerEntry& entry, std::uint32_t flag) {
        if (flag_writes_ >= pacing_.flag_writes_per_tick || !backend_.set_flag(flag, true)) {
            deferred_ = true;
            return;
        }
        plan_.applied.push_back(entry);
        const bool reads_set = backend_.get_flag(flag);
        ++flag_writes_;
        if (reads_set) {
            r_.flag_attempts_.erase(flag);
            return;
        }
        std::uint32_t& attempts = r_.flag_attempts_[flag];
        ++attempts;
        if (attempts >= kGrantStallThreshold && r_.parked_flags_.insert(flag).second) {
            plan_.parked_flags.push_back(flag);
        }
    }

    void grant_goods(const LedgerEntry& entry, const Entry::GrantUnique& goods) {
        if (!grant_budget_left() || !backend_.grant_with_flags(goods.goods, goods.flags)) {
            deferred_ = true;
            return;
        }
        plan_.applied.push_back(entry);
        const bool held = backend_.holds_goods(goods.goods);
        count_grant();
        if (held) {
            note_unique_shown(goods.goods);
        } else {
            note_unique_stall(goods.goods, false);
        }
    }

    void grant_armour(const LedgerEntry& entry, std::uint32_t armour) {
        if (!grant_budget_left() || !backend_.grant_unique(armour)) {
            deferred_ = true;
            return;
        }
        plan_.applied.push_back(entry);
        const bool held = backend_.holds_protector(armour);
        count_grant();
        if (held) {
            note_unique_shown(armour);
        } else {
            note_unique_stall(armour, true);
        }
    }

    // The ledger entries (grants and skips) the tables hold at `index`.
    std::size_t ledger_entries_at(ReceiveIndex index) const {
        const auto& ledger = r_.tables_.ledger;
        const auto first = std::partition_point(ledger.begin(), ledger.end(),
                                                [&](const LedgerGrant& g) { return g.index < index; });
        const auto last = std::partition_point(first, ledger.end(),
                                               [&](const LedgerGrant& g) { return g.index <= index; });
        return static_cast<std::size_t>(last - first);
    }

    // An index that owes several ledger entries keeps how many of them went out in the save's
    // receipt (an index never holds both ledger entries and a bundle), so that a save made
    // part-way through the index, and the restart after it, resume where the save stands.
    bool receipt_keeps(ReceiveIndex index, std::size_t owed) const {
        if (owed < 2 || owed > kMaxReceiptCount || index < 0 ||
            static_cast<std::uint64_t>(index) > kMaxReceiptIndex) {
            return false;
        }
        const auto& bundles = r_.tables_.bundles;
        const auto bundle = std::partition_point(bundles.begin(), bundles.end(),
                                                 [&](const BundleGrant& b) { return b.index < index; });
        return bundle == bundles.end() || bundle->index != index;
    }

    // Takes from the save's receipt how far delivery got inside the index the watermark holds.
    void resume_from_receipt() {
        const ReceiveIndex index = r_.watermark_;
        const std::size_t owed = ledger_entries_at(index);
        if (!receipt_keeps(index, owed)) {
            return;
        }
        const std::optional<std::uint8_t> count = backend_.read_bundle_receipt(index);
        if (!count || *count == 0) {
            return;
        }
        const std::size_t done = std::min<std::size_t>(*count, owed);
        if (done >= owed) {
            r_.watermark_ = index + 1;
            r_.ledger_position_.reset();
            return;
        }
        std::optional<LedgerPosition>& position = r_.ledger_position_;
        if (!position || position->index != index || position->done < done) {
            position = LedgerPosition{index, done};
        }
    }

    // Before the entry at `position` of a receipt-kept index goes out: the receipt exists and
    // counts what went out before it. False when the save cannot keep it (then only this process
    // knows, as for an index no receipt can describe).
    bool prepare_receipt(ReceiveIndex index, std::size_t position) {
        if (receipt_index_ != index) {
            receipt_index_ = index;
            receipt_ok_ = backend_.begin_bundle_receipt(index);
        }
        if (!receipt_ok_) {
            return false;
        }
        std::optional<std::uint8_t> count = backend_.read_bundle_receipt(index);
        if (!count) {
            receipt_ok_ = false;
            return false;
        }
        while (*count < position && backend_.bump_bundle_receipt(index, *count)) {
            ++*count;
        }
        return *count == position;
    }

    // The ledger class, in index order, up to the first entry that does not complete: the
    // watermark never passes an unfinished index. False when it stopped.
    bool phase_two(const std::vector<LedgerEntry>& entries) {
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const LedgerEntry& entry = entries[k];
            const std::optional<ReceiveIndex> index = entry.ledger_index();
            if (!index) {
                continue;
            }
            bool completed = false;
            const bool ledgered = !std::holds_alternative<Entry::GrantBundle>(entry.value);
            const std::size_t position =
                r_.ledger_position_ && r_.ledger_position_->index == *index ? r_.ledger_position_->done : 0;
            const bool kept_in_save = ledgered && receipt_keeps(*index, ledger_entries_at(*index)) &&
                                      prepare_receipt(*index, position);
            if (std::holds_alternative<Entry::SkipLedgered>(entry.value)) {
                completed = true;
            } else if (const auto* grant = std::get_if<Entry::GrantLedgered>(&entry.value)) {
                completed = grant_budget_left() &&
                            backend_.grant_ledgered(grant->index, grant->full_id, grant->qty);
                if (completed) {
                    count_grant();
                }
            } else if (const auto* bundle = std::get_if<Entry::GrantBundle>(&entry.value)) {
                completed = deliver_bundle(*bundle);
            }
            if (!completed) {
                return false;
            }
            if (kept_in_save) {
                // A step that does not land is made again before the next entry of the index.
                backend_.bump_bundle_receipt(*index, static_cast<std::uint8_t>(position));
            }
            plan_.applied.push_back(entry);
            const bool more_at_index =
                k + 1 < entries.size() && entries[k + 1].ledger_index() == index;
            complete_ledger_entry(*index, more_at_index);
        }
        return true;
    }

    // An index that owes several entries holds the watermark until the last of them is done, so
    // a refusal or a spent burst between two of them cannot lose the rest.
    void complete_ledger_entry(ReceiveIndex index, bool more_at_index) {
        if (!more_at_index) {
            r_.watermark_ = std::max(r_.watermark_, index + 1);
            r_.ledger_position_.reset();
            return;
        }
        if (r_.ledger_position_ && r_.ledger_position_->index == index) {
            ++r_.ledger_position_->done;
        } else {
            r_.ledger_position_ = LedgerPosition{index, 1};
        }
        r_.watermark_ = std::max(r_.watermark_, index);
    }

    // Owed armour: handed out by what the bag holds (phase one) until it is seen held.
    void owe_armour(std::uint32_t member) {
        r_.owed_armour_.insert(member);
        r_.tables_.unique_protectors.insert(member);
    }

    // One member that is due: nothing when the bag holds it; else granted, and when the game
    // accepts it three times without it showing (a full bag), parked and owed, so that a lasting
    // cause does not hold every later ledger item (it is tried again after the next load). False
    // when the pass must stop here.
    bool hand_out_member(std::uint32_t member) {
        bool parked = r_.parked_uniques_.contains(member);
        if (!parked && !backend_.holds_protector(member)) {
            if (!grant_budget_left() || !backend_.grant_unique(member)) {
                deferred_ = true;
                return false;
            }
            const bool held = backend_.holds_protector(member);
            count_grant();
            if (!held) {
                note_unique_stall(member, true);
                parked = r_.parked_uniques_.contains(member);
                if (!parked) {
                    deferred_ = true;
                    return false;
                }
                owe_armour(member);
            }
        }
        if (!parked) {
            r_.unique_attempts_.erase(member);
            r_.parked_uniques_.erase(member);
        }
        return true;
    }

    // Hands out a bundle's members one at a time; the receipt counts the members delivered, so a
    // bundle cut off half-way resumes where it stopped. True when complete.
    bool deliver_bundle(const Entry::GrantBundle& bundle) {
        const ReceiveIndex index = bundle.index;
        const std::vector<std::uint32_t>& members = bundle.members;
        // A bundle no receipt can count holds nothing back: its members are owed, handed out by
        // what the bag holds and never again once seen held.
        if (members.size() > kMaxBundleMembers || index < 0 ||
            static_cast<std::uint64_t>(index) > kMaxReceiptIndex) {
            for (const std::uint32_t member : members) owe_armour(member);
            plan_.owed_bundles.push_back(OwedBundle{index, members});
            return true;
        }
        if (r_.receipts_in_record_) {
            return deliver_bundle_kept(index, members);
        }
        if (!backend_.begin_bundle_receipt(index)) {
            return false;
        }
        const std::optional<std::uint8_t> count = backend_.read_bundle_receipt(index);
        if (!count || *count > members.size()) {
            return false;
        }
        std::optional<BundleCursor>& cursor = r_.bundle_cursor_;
        if (cursor && cursor->index == index && *count > cursor->position) {
            cursor.reset();  // the receipt step that was in flight did land
        }
        for (std::size_t p = *count; p < members.size(); ++p) {
            const std::uint32_t member = members[p];
            const BundleCursor here{index, static_cast<std::uint8_t>(p)};
            if (cursor != here && !hand_out_member(member)) {
                return false;
            }
            // Should the bump not confirm, the cursor remembers that this member went out, so
            // the next pass bumps again instead of granting it twice.
            cursor = here;
            if (!backend_.bump_bundle_receipt(index, here.position)) {
                deferred_ = true;
                return false;
            }
            cursor.reset();
        }
        return true;
    }

    // The same with the receipt kept by the client: its steps always land (the caller writes them
    // into the record after the pass). Members below a count the record ran ahead with are looked
    // for in the bag again first.
    bool deliver_bundle_kept(ReceiveIndex index, const std::vector<std::uint32_t>& members) {
        std::optional<KeptReceipt>& kept = r_.kept_receipt_;
        if (!kept || kept->index != index) {
            kept = KeptReceipt{index, 0, 0};
        }
        kept->count = std::min<std::uint32_t>(kept->count, static_cast<std::uint32_t>(members.size()));
        const std::uint32_t below = std::min(kept->recheck, kept->count);
        for (std::uint32_t p = 0; p < below; ++p) {
            if (!hand_out_member(members[p])) {
                return false;
            }
        }
        kept->recheck = 0;
        for (std::size_t p = kept->count; p < members.size(); ++p) {
            if (!hand_out_member(members[p])) {
                return false;
            }
            ++kept->count;
        }
        return true;
    }

    Reconciler& r_;
    ReconcileBackend& backend_;
    const GrantPacing& pacing_;
    ReconcilePlan plan_;
    bool may_grant_ = false;
    std::uint64_t grants_ = 0;
    std::uint64_t flag_writes_ = 0;
    bool deferred_ = false;
    bool granted_ = false;
    std::optional<ReceiveIndex> receipt_index_;
    bool receipt_ok_ = false;
};

ReconcilePlan plan(Reconciler& reconciler, ReconcileBackend& backend, const GrantPacing& pacing,
                   const ApplyClasses& classes, bool held_wanted) {
    return PassRunner(reconciler, backend, pacing).run(classes, held_wanted);
}

std::vector<LedgerEntry> Reconciler::outstanding(ReconcileBackend& backend) const {
    if (!backend.snapshot().goods_gate_open()) {
        return {};
    }
    return pending_entries(tables_, observe(*this, backend, true));
}

}  // namespace ks_logic::reconcile
