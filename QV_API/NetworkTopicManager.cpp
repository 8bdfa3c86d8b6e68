#include "QV_API/NetworkTopicManager.h"

#include <sstream>

#include "QV_API/Runtime.h"

namespace Kelvara {

class MosClient {};

NetworkTopicManager::NetworkTopicManager() = default;
NetworkTopicManager::~NetworkTopicManager() = default;

bool NetworkTopicManager::initialize(const std::string&, int) { return true; }
bool NetworkTopicManager::deInitialize() { return true; }
bool NetworkTopicManager::update() { return false; }
bool NetworkTopicManager::waitForTraffic(int) { return false; }

std::string NetworkTopicManager::getLatestTopicMessage(const std::string&, const std::string& defaultValue)
{
    return defaultValue;
}
void NetworkTopicManager::setRecievedTopicMessage(const std::string&, const std::string&) {}
void NetworkTopicManager::storeCachedTopicMessage(const std::string&, const std::string&) {}
void NetworkTopicManager::publishTopicMessage(const std::string&, const std::string&) {}
void NetworkTopicManager::updateTopicList() {}

template <typename T>
void syncNetParam(T*, const std::string&, CommandStatus*, const std::string&)
{
}
template void syncNetParam<float>(float*, const std::string&, CommandStatus*, const std::string&);
template void syncNetParam<int>(int*, const std::string&, CommandStatus*, const std::string&);
template void syncNetParam<bool>(bool*, const std::string&, CommandStatus*, const std::string&);

void networkMQTTConnect(std::string, int) {}
void networkMQTTDisconnect() {}

} // namespace Kelvara

namespace GenericUtilities {
template <typename T> std::string toString(T value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}
template std::string toString<float>(float);
template std::string toString<int>(int);
template std::string toString<bool>(bool);
} // namespace GenericUtilities
