// How --to and the pad's list name a desktop.
#include "desktopconnection.h"

#include <gtest/gtest.h>

namespace {

// Parses each text with 47111 as the fallback port, then checks name, address and port separately,
// or that no target results.
TEST(DesktopTarget, NameOrAddressWithAnOptionalPort)
{
    const struct
    {
        const char* text;
        const char* name;
        const char* address;
        quint16 port;
    } cases[] = {
        {"", "", "", 47111},
        {"studio", "studio", "", 47111},
        {"studio.local:9000", "studio.local", "", 9000},
        {"10.0.0.5", "", "10.0.0.5", 47111},
        {"127.0.0.1:47112", "", "127.0.0.1", 47112},
    };
    for (const auto& c : cases) {
        const std::optional<TDesktopTarget> target = TDesktopTarget::Parse(c.text, 47111);
        // Stops the test here, since the next lines dereference the optional.
        ASSERT_TRUE(target) << c.text;
        EXPECT_EQ(target->Name, QString::fromLatin1(c.name)) << c.text;
        EXPECT_EQ(target->Address.toString(), QString::fromLatin1(c.address)) << c.text;
        EXPECT_EQ(target->Port, c.port) << c.text;
    }
    // A bad port rejects the whole text instead of falling back to 47111; 65536 is one past what
    // quint16 holds.
    for (const char* bad : {"studio:", "studio:0", "10.0.0.5:65536", "10.0.0.5:x"})
        EXPECT_FALSE(TDesktopTarget::Parse(bad, 47111)) << bad;
}

} // namespace
