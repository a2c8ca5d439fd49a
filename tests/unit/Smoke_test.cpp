/*
 * Checks that one boot on the fixture's platform returns success.
 */
#include "SimFixture.h"

TEST_F(SimTest, BootsOnAnEmptyCmos) {
  EXPECT_EQ(P.Boot(), EFI_SUCCESS);
}
