#pragma once

#include "mosquittobroker.h"

#include <gtest/gtest.h>

#include <iostream>

// A test with a real broker of its own: it stops at once when the broker does not start, and
// shows what the broker wrote when it fails.
class TBrokerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(Broker.IsRunning()) << Broker.Log().toStdString(); }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "The broker's log:\n" << Broker.Log().toStdString();
    }

    TMosquittoBroker Broker;
};
