#include "mqtturl.h"

#include <gtest/gtest.h>

namespace {

struct TUrlCase
{
    const char* Text;
    bool Tls;
    const char* Host;
    quint16 Port;
    const char* UserName;
    const char* Password;
};

class MqttUrlParses : public ::testing::TestWithParam<TUrlCase>
{};

TEST_P(MqttUrlParses, IntoItsParts)
{
    const TUrlCase& expected = GetParam();
    const std::optional<TMqttUrl> url = TMqttUrl::Parse(QString::fromUtf8(expected.Text));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->Tls, expected.Tls);
    EXPECT_EQ(url->Host, QString::fromUtf8(expected.Host));
    EXPECT_EQ(url->Port, expected.Port);
    EXPECT_EQ(url->UserName, QString::fromUtf8(expected.UserName));
    EXPECT_EQ(url->Password, QString::fromUtf8(expected.Password));
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MqttUrlParses,
    ::testing::Values(
        TUrlCase{"mqtts://room:secret@127.0.0.1:8884", true, "127.0.0.1", 8884, "room", "secret"},
        TUrlCase{"mqtt://broker.example", false, "broker.example", 1883, "", ""},
        TUrlCase{"mqtts://broker.example/", true, "broker.example", 8883, "", ""},
        TUrlCase{"mqtts://room@broker.example", true, "broker.example", 8883, "room", ""},
        TUrlCase{"mqtts://r%C3%B6om:p%40ss%3Aword@[::1]:9000", true, "::1", 9000, "r\xc3\xb6om",
                 "p@ss:word"}));

class MqttUrlRefuses : public ::testing::TestWithParam<const char*>
{};

TEST_P(MqttUrlRefuses, WhatIsNoBrokerUrl)
{
    EXPECT_FALSE(TMqttUrl::Parse(QString::fromUtf8(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Urls, MqttUrlRefuses,
                         ::testing::Values("", "broker.example", "http://broker.example", "mqtt://",
                                           "mqtts://:8883", "mqtt://host/room", "mqtt://host?x=1",
                                           "mqtt://host#x", "mqtt://host:0", "mqtt://host:99999"));

TEST(MqttUrl, ShowsNoPassword)
{
    const std::optional<TMqttUrl> url =
        TMqttUrl::Parse(QStringLiteral("mqtts://room:secret@127.0.0.1:8884"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->ToDisplayString(), QStringLiteral("mqtts://room@127.0.0.1:8884"));
}

} // namespace
