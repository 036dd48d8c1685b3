// Gateway detection: asks the gateway detection service who this agent is
// (agent ID), which ISP and country it measures and which profile it
// belongs to, and keeps the service's further values as common values of the
// results store. The scheduler owns one and runs it under its lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/foundation/CReporter.h"

class CUpdater;

class CGatewayDetection : public CReporter {
 public:
  static constexpr const char* kAnswerFileName = "gateway.ini";
  static constexpr const char* kSection = "gateway";
  // Limits on what an answer may add to every later request and result post.
  static constexpr std::size_t kMaxKeys = 200;
  static constexpr std::size_t kMaxValueLength = 1024;
  // An answer is a handful of keys; more than this is refused whole.
  static constexpr std::uint64_t kMaxAnswerBytes = 64 * 1024;

  // Over the process's configuration owner unless a test gives another.
  explicit CGatewayDetection(CUpdater* updater = nullptr);

  // True when the service answered with the mandatory fields and the agent
  // has a valid ID.
  bool RunGatewayDetection();
  // The stored identity: "AgentID" from the agent key and "Profile" from the
  // settings store; the updater is given it too.
  void LoadIdentity();
  // The request URL for a detection address (the configuration update's query builder).
  std::string BuildRequestUrl(const std::string& address) const;

  long AgentId() const { return agentId_; }
  long ProfileId() const { return profileId_; }
  const std::string& GatewayIp() const { return gatewayIp_; }
  const std::string& IspName() const { return ispName_; }
  static std::string AnswerFilePath();

 private:
  bool Fail(const std::string& answerFile);
  void StoreValues(const class CIni& answer);
  static std::uint32_t IpNumber(const std::string& dotted);

  CUpdater& updater_;
  long agentId_ = 0;
  long profileId_ = 0;
  std::string gatewayIp_;
  std::string ispName_;
};
