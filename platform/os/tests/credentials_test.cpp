/*
 * Checks the in-memory credential store by itself, then its use as the replaceable process-wide
 * store. The second test swaps in a store of its own, writes through the global accessor and puts
 * the fallback back.
 */
#include <gtest/gtest.h>

#include "platform/os/credentials.hpp"

namespace credentials_test {

using platform::os::MemoryCredentialStore;

TEST(MemoryCredentialStore, WriteReadReplaceRemove) {
    MemoryCredentialStore store;
    EXPECT_FALSE(store.persistent());
    ASSERT_TRUE(store.read("room").has_value());
    // The outer result says the read worked; the inner nullopt says nothing is stored under that
    // name.
    EXPECT_EQ(*store.read("room"), std::nullopt);

    ASSERT_TRUE(store.write("room", "first").has_value());
    ASSERT_TRUE(store.write("other", "x").has_value());
    ASSERT_TRUE(store.write("room", "second").has_value());
    EXPECT_EQ(*store.read("room"), "second");
    // Three writes under two names leave two entries, because the second "room" replaced the
    // first.
    EXPECT_EQ(store.size(), 2u);

    ASSERT_TRUE(store.remove("room").has_value());
    EXPECT_EQ(*store.read("room"), std::nullopt);
    EXPECT_EQ(*store.read("other"), "x");
    EXPECT_TRUE(store.remove("never stored").has_value());
    EXPECT_EQ(store.size(), 1u);
}

TEST(CredentialStore, ProcessStoreCanBeReplaced) {
    auto& fallback = platform::os::credential_store();
    EXPECT_FALSE(fallback.persistent());

    MemoryCredentialStore mine;
    platform::os::set_credential_store(&mine);
    EXPECT_EQ(&platform::os::credential_store(), &mine);
    ASSERT_TRUE(platform::os::credential_store().write("t", "s").has_value());
    EXPECT_EQ(*mine.read("t"), "s");

    // Must run before `mine` goes out of scope, or the process store would refer to a destroyed
    // object.
    platform::os::set_credential_store(nullptr);
    EXPECT_EQ(&platform::os::credential_store(), &fallback);
    EXPECT_EQ(*fallback.read("t"), std::nullopt);
}

}  // namespace credentials_test
