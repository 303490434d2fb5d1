// The payee check of the dialogs against the real wallet codec (no wallet is booted here, so
// only refusals can be shown: the accepted and own-address paths need the wallet's coin).
#include <gtest/gtest.h>

#include "text/strings.h"
#include "ui/ui.h"

TEST(DialogChecks, PayeeAddressRefusals) {
    EXPECT_STREQ(why_address(""), "");
    EXPECT_STREQ(why_address(nullptr), "");
    for (const char *t : {"not-an-address", "PYCrE7GkFsqoFU6dR72CN4Fov7KGvsRBFM", "0", "much-wow.vexo"}) {
        const char *r = why_address(t);
        EXPECT_EQ(r, why_buf) << t;
        EXPECT_STREQ(r, "not a valid vxo address") << t;
    }
}
