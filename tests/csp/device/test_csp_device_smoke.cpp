// Placeholder: the bed builds and a token loads.
#include "DeviceHandleBed.h"

namespace zimo::test {
TEST_F(CDeviceHandleTest, BedStarts) { SUCCEED(); }
}  // namespace zimo::test
