/*
 * Key material is wiped before its buffer goes: every buffer the key
 * operations report on release (the library's own, not what the crypto
 * library keeps) holds only zeros at that moment, on success and failure
 * alike.
 */
#include <gtest/gtest.h>

#include "libnamespaces.h"
#include "secret_watch.h"
#include "storage_fixture.h"

namespace ecrtest {
namespace {

using ReleasedSecretsTest = StorageTest;

TEST_F(ReleasedSecretsTest, KeyMaterialIsWipedBeforeItsBufferGoes)
{
    zvtest::expectSecretsWiped({
        {"first mount creates the key set", [] { return mountPrimary(); }, 0,
         {ZV_SECRET_KEY_MATERIAL, ZV_SECRET_KEY_PAYLOAD, ZV_SECRET_DERIVED_KEY}},
        {"remount loads it", [] { return mountPrimary(); }, 0,
         {ZV_SECRET_KEY_MATERIAL, ZV_SECRET_LOAD_COMMAND, ZV_SECRET_DERIVED_KEY}},
        {"remount with other auth data fails at the first encrypted key",
         [] { return mountPrimary("0", kOtherAuth); }, -210,
         {ZV_SECRET_KEY_MATERIAL, ZV_SECRET_LOAD_COMMAND, ZV_SECRET_DERIVED_KEY}},
        {"remount before the update", [] { return mountPrimary(); }, 0, {}},
        {"update re-wraps authid 0", [] { return updatePrimary("0", kOtherAuth); }, 0,
         {ZV_SECRET_REWRAP_MATERIAL, ZV_SECRET_KEY_PAYLOAD, ZV_SECRET_DERIVED_KEY}},
        {"update writes a new authid", [] { return updatePrimary("7", kAuth); }, 0,
         {ZV_SECRET_REWRAP_MATERIAL, ZV_SECRET_KEY_PAYLOAD, ZV_SECRET_DERIVED_KEY}},
    });
}

} // namespace
} // namespace ecrtest
