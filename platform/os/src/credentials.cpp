/*
 * Keeps secrets by target in a mutex-guarded map and gives out the process-wide store. An
 * installed store comes first; otherwise callers share one in-memory store, whose contents last no
 * longer than the process. Replacing, removing or destroying an entry overwrites its bytes first.
 */
#include "platform/os/credentials.hpp"

#include <atomic>

namespace platform::os {

namespace {

// Overwrites a secret's bytes before its memory goes back to the allocator, so that a freed
// password does not linger in a heap dump.
void wipe(std::string& secret) {
    // Volatile keeps the compiler from dropping these writes as dead, since nothing reads the
    // bytes afterwards.
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

std::atomic<CredentialStore*> g_credential_store{nullptr};

}  // namespace

MemoryCredentialStore::~MemoryCredentialStore() {
    for (auto& [target, secret] : secrets_) wipe(secret);
}

std::expected<std::optional<std::string>, SystemError> MemoryCredentialStore::read(
    std::string_view target) {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(target);
    // An unknown target is a success holding an empty optional, not an error.
    if (it == secrets_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

std::expected<void, SystemError> MemoryCredentialStore::write(std::string_view target,
                                                              std::string_view secret) {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(target);
    if (it == secrets_.end()) {
        secrets_.emplace(std::string(target), std::string(secret));
    } else {
        // Wiped before assigning, because a longer secret can make the string reallocate and free
        // a buffer still holding the old one.
        wipe(it->second);
        it->second.assign(secret);
    }
    return {};
}

std::expected<void, SystemError> MemoryCredentialStore::remove(std::string_view target) {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(target);
    if (it != secrets_.end()) {
        wipe(it->second);
        secrets_.erase(it);
    }
    return {};
}

std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return secrets_.size();
}

CredentialStore& credential_store() {
    // Acquire pairs with the release store in the setter, so a thread that sees the pointer also
    // sees the installed object's construction.
    if (CredentialStore* installed = g_credential_store.load(std::memory_order_acquire)) return *installed;
    static MemoryCredentialStore session_only;
    return session_only;
}

void set_credential_store(CredentialStore* store) {
    g_credential_store.store(store, std::memory_order_release);
}

}  // namespace platform::os
