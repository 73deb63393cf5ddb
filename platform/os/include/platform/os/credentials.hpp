#pragma once
// The per-user protected credential storage: secrets (the room password) kept by the operating
// system under a target name, never in a file of ours. The process uses one store; the host
// process, the runner or a test can install its own.
//
// No system secret store is wired in on this platform yet, so the default store keeps secrets in
// memory for this process only; `persistent()` tells callers so that they can say it once.

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/error.hpp"

namespace platform::os {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret stored under `target`, or nothing when none is.
    virtual std::expected<std::optional<std::string>, SystemError> read(std::string_view target) = 0;
    // Stores `secret` under `target`, replacing what was there.
    virtual std::expected<void, SystemError> write(std::string_view target, std::string_view secret) = 0;
    // Forgets the secret under `target`; forgetting one that is not there succeeds.
    virtual std::expected<void, SystemError> remove(std::string_view target) = 0;
    // True when what is stored outlives this process.
    virtual bool persistent() const = 0;
};

// Secrets in this process's memory only. Thread-safe.
class MemoryCredentialStore final : public CredentialStore {
public:
    MemoryCredentialStore() = default;
    ~MemoryCredentialStore() override;
    MemoryCredentialStore(const MemoryCredentialStore&) = delete;
    MemoryCredentialStore& operator=(const MemoryCredentialStore&) = delete;

    std::expected<std::optional<std::string>, SystemError> read(std::string_view target) override;
    std::expected<void, SystemError> write(std::string_view target, std::string_view secret) override;
    std::expected<void, SystemError> remove(std::string_view target) override;
    bool persistent() const override { return false; }

    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> secrets_;
};

// The process-wide store (the installed one, else the default).
CredentialStore& credential_store();
// Installs `store` (not owned) in place of the default; nullptr restores the default.
void set_credential_store(CredentialStore* store);

}  // namespace platform::os
