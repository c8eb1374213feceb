// The window family's addition on Windows: the voice messages registered
// by name, with the system's RegisterWindowMessageW.
#include "platform/win/pl_win.h"

PlRegisterResult PlRegisterWindowMessages(const char16_t *const *names, UINT *numbers, int count)
{
    if (count < 0 || count > 8)
        return PL_REGISTER_FAILED;
    bool any = false;
    for (int i = 0; i < count; ++i) {
        numbers[i] = RegisterWindowMessageW(PlWide(names[i]));
        any = any || numbers[i] != 0;
    }
    return any || count == 0 ? PL_REGISTER_OK : PL_REGISTER_FAILED;
}
