// The broker fixture and the plain test peer, checked against each other: everything the
// transport tests rely on when they stop, kill, pause and restart the broker.
#include <gtest/gtest.h>

#include <fstream>

#include "support/broker.h"
#include "support/capture.h"
#include "support/mqtt_peer.h"

namespace ecu::tavi::test {
namespace {

TEST(BrokerFixture, RoundTripSurvivesKillPauseAndRestartOnTheSamePort) {
    if (!Broker::available()) {
        GTEST_SKIP() << "mosquitto is not installed";
    }
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.error();
    const uint16_t port = broker.port();
    ASSERT_NE(port, 0);

    MqttPeer a(broker.host(), port);
    MqttPeer b(broker.host(), port);
    ASSERT_TRUE(b.subscribe("fixture/#", 1));
    ASSERT_TRUE(a.wait_connected());
    ASSERT_EQ(a.publish("fixture/x", std::string("one"), 1), 0);
    ASSERT_TRUE(b.wait_for("fixture/x"));
    EXPECT_EQ(b.received().at(0).payload, "one");

    // While paused the broker relays nothing; after resuming it delivers what was queued.
    broker.pause();
    ASSERT_EQ(a.publish("fixture/y", std::string("two"), 1), 0);
    EXPECT_FALSE(b.wait_for("fixture/y", 1, std::chrono::milliseconds(200)));
    broker.resume();
    EXPECT_TRUE(b.wait_for("fixture/y"));

    // Killed and started again on the same port: both peers come back and b is subscribed
    // again. Publish until it arrives, since b's SUBSCRIBE may still be on its way.
    for (int i = 0; i < 3; ++i) {
        broker.kill();
        EXPECT_FALSE(broker.running());
        ASSERT_TRUE(broker.start()) << broker.error();
        EXPECT_EQ(broker.port(), port);
        const std::string topic = "fixture/restart" + std::to_string(i);
        EXPECT_TRUE(wait_until([&] {
            a.publish(topic, std::string("x"));
            return b.count(topic) > 0;
        }));
    }

    broker.stop();
    EXPECT_FALSE(broker.running());
    ASSERT_TRUE(broker.restart());
    EXPECT_EQ(broker.port(), port);
}

TEST(BrokerFixture, GeneratesCertificatesAndOpensTheTlsAndPasswordListeners) {
    if (!Broker::available()) {
        GTEST_SKIP() << "mosquitto is not installed";
    }
    const TlsFiles& tls = Broker::tls_files();
    ASSERT_FALSE(tls.ca_cert.empty()) << "openssl failed";
    for (const std::string& file : {tls.ca_cert, tls.server_cert, tls.server_key, tls.client_cert,
                                    tls.client_key, tls.other_ca_cert}) {
        EXPECT_TRUE(std::ifstream(file).good()) << file;
    }
    std::ifstream key(tls.client_key);
    std::string first_line;
    std::getline(key, first_line);
    EXPECT_EQ(first_line, "-----BEGIN ENCRYPTED PRIVATE KEY-----");

    BrokerOptions options;
    options.tls = true;
    options.password = true;
    Broker broker(options);
    ASSERT_TRUE(broker.start()) << broker.error();
    EXPECT_NE(broker.tls_port(), broker.port());
    EXPECT_NE(broker.password_port(), broker.port());
    EXPECT_NE(broker.password_port(), broker.tls_port());
    // The plain listener stays anonymous.
    MqttPeer peer(broker.host(), broker.port());
    EXPECT_TRUE(peer.wait_connected());
}

}  // namespace
}  // namespace ecu::tavi::test
