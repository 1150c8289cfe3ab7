// A loopback way to the test broker that can play a broker without MQTT 5 (mosquitto
// always speaks it): a CONNECT for MQTT 5 is answered as a 3.1.1 broker answers it. It can
// also close the first connections unanswered, as a broker going down, a proxy or a
// firewall in between may. Every other connection is passed through to the real broker
// byte for byte. It notes the protocol level of every CONNECT.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace x10test {

class MqttProxy {
public:
    enum class OnMqtt5 {
        PassThrough,    // a broker that speaks MQTT 5
        RefuseVersion,  // CONNACK "unacceptable protocol version" (3.1.1's code 1), then closed
    };

    // The first `closeFirst` connections are closed without a word once their CONNECT is
    // in, whatever it speaks; the later ones meet `onMqtt5`.
    MqttProxy(int brokerPort, OnMqtt5 onMqtt5, int closeFirst = 0);
    ~MqttProxy();
    MqttProxy(const MqttProxy&) = delete;
    MqttProxy& operator=(const MqttProxy&) = delete;

    int Port() const { return port_; }
    // The protocol level of each CONNECT so far, in order: 4 for 3.1.1, 5 for MQTT 5.
    std::vector<int> Levels() const;
    // Ends every connection, as a broker going away would.
    void DropConnections();

private:
    void acceptLoop();
    void serve(int client);

    const int brokerPort_;
    const OnMqtt5 onMqtt5_;
    const int closeFirst_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> closing_{false};
    mutable std::mutex mutex_;
    std::vector<int> levels_;
    std::vector<int> sockets_;  // both ends of every connection, for DropConnections
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace x10test
