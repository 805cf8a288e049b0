// The Kubernetes manifests of deploy/kubernetes, read with a YAML parser and held against each
// other, the Dockerfile and the gateway's configuration loader: several replicas, HTTP probes on
// the admin port, a Service and an Ingress that expose only /rpc of that port, and a ConfigMap plus
// environment that the gateway loads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "tests/deploy/support/config_text.h"
#include "tests/deploy/support/stack.h"

namespace morvalen::testing {
namespace {

namespace fs = std::filesystem;

// Loads the manifests into a map from kind to document for each test, and compares fields that
// have to agree across documents, the Dockerfile and the configuration loader. Values are read
// through text and number, which turn a missing or unsuitable node into "" or -1, so most
// mismatches appear as failed comparisons and not as exceptions. The last test goes further: it
// writes the ConfigMap's file to a temporary directory and loads it with the Deployment's
// environment variables set in this process.
const fs::path kManifestDir = fs::path(MORVALEN_SOURCE_DIR) / "deploy/kubernetes";

// yaml-cpp reports by exceptions; the tests see values.
Result<std::vector<YAML::Node>> parseAll(const std::string& text) {
  // LoadAll returns one node for each document, so a file may hold several separated by "---".
  try {
    return YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    return Error::New(e.what());
  }
}

// Maps, lists and absent nodes all give "", which cannot be told from an empty string in the file.
std::string text(const YAML::Node& node) {
  try {
    return node && node.IsScalar() ? node.as<std::string>() : "";
  } catch (const YAML::Exception&) {
    return "";
  }
}

// The fallback -1 is below each number expected here, so a missing replica count, for instance,
// fails the check for at least 2.
int number(const YAML::Node& node) {
  try {
    return node && node.IsScalar() ? node.as<int>() : -1;
  } catch (const YAML::Exception&) {
    return -1;
  }
}

// Every document of every manifest, by kind.
class ManifestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::directory_entry& entry : fs::directory_iterator(kManifestDir)) {
      if (entry.path().extension() != ".yaml") continue;
      std::string name = entry.path().filename().string();
      files_.insert(name);
      Result<std::vector<YAML::Node>> docs = parseAll(ReadSourceFile("deploy/kubernetes/" + name));
      ASSERT_TRUE(docs.ok()) << name << ": " << docs.error().Text();
      for (const YAML::Node& doc : *docs) {
        ASSERT_TRUE(doc.IsMap()) << name;
        std::string kind = text(doc["kind"]);
        ASSERT_FALSE(kind.empty()) << name;
        // byKind_ has room for one document per kind, and the tests look documents up by kind
        // alone, so a second Service, for example, is refused.
        ASSERT_EQ(byKind_.count(kind), 0u) << "two of " << kind;
        byKind_[kind] = doc;
        fileOf_[kind] = name;
      }
    }
  }

  // The count check keeps a lookup of an absent kind from adding an entry to byKind_.
  YAML::Node kind(const std::string& k) { return byKind_.count(k) ? byKind_[k] : YAML::Node(); }
  // Only the first container of the pod is looked at; checks on ports, probes, mounts and
  // environment all go through here.
  YAML::Node container() { return kind("Deployment")["spec"]["template"]["spec"]["containers"][0]; }

  std::set<std::string> files_;
  std::map<std::string, YAML::Node> byKind_;
  std::map<std::string, std::string> fileOf_;
};

TEST_F(ManifestsTest, EveryManifestIsValidYamlAndTheKustomizationListsThemAll) {
  for (const char* k :
       {"Deployment", "Service", "ConfigMap", "Ingress", "PodDisruptionBudget", "Kustomization"}) {
    ASSERT_TRUE(kind(k)) << k << " missing";
    EXPECT_FALSE(text(kind(k)["apiVersion"]).empty()) << k;
  }
  std::set<std::string> listed;
  for (const YAML::Node& r : kind("Kustomization")["resources"]) listed.insert(text(r));
  std::set<std::string> expected = files_;
  // The kustomization does not list itself among its resources, so its own file is taken out
  // before the comparison.
  expected.erase(fileOf_["Kustomization"]);
  // Equality of the sets works both ways: it fails for a manifest that is not listed and for an
  // entry without a file.
  EXPECT_EQ(listed, expected);
  // Kustomize picks the image to rewrite by its name, so the entry has to match what the container
  // uses.
  EXPECT_EQ(text(kind("Kustomization")["images"][0]["name"]), text(container()["image"]));
}

TEST_F(ManifestsTest, DeploymentRunsSeveralReplicasWithHttpProbesOnTheAdminPortAndResources) {
  YAML::Node deployment = kind("Deployment");
  EXPECT_GE(number(deployment["spec"]["replicas"]), 2);
  YAML::Node c = container();
  ASSERT_TRUE(c);
  // The positions count as well: the Service test takes the first port to be the one for RPC.
  ASSERT_EQ(c["ports"].size(), 2u);
  EXPECT_EQ(text(c["ports"][0]["name"]), "rpc");
  EXPECT_EQ(number(c["ports"][0]["containerPort"]), 8080);
  EXPECT_EQ(text(c["ports"][1]["name"]), "admin");
  EXPECT_EQ(number(c["ports"][1]["containerPort"]), 8081);
  const struct {
    const char* probe;
    const char* path;
  } probes[] = {{"livenessProbe", "/healthz"}, {"readinessProbe", "/readyz"}};
  for (const auto& p : probes) {
    ASSERT_TRUE(c[p.probe]["httpGet"]) << p.probe << " is not an HTTP probe";
    EXPECT_EQ(text(c[p.probe]["httpGet"]["path"]), p.path) << p.probe;
    // The probes name the port instead of giving its number, so they follow the container's port
    // list.
    EXPECT_EQ(text(c[p.probe]["httpGet"]["port"]), "admin") << p.probe;
  }
  // The balancer notices the pod going before the drain closes the listener.
  YAML::Node pre_stop = c["lifecycle"]["preStop"]["exec"]["command"];
  // Exactly the command and its argument; the grace period test reads the second element as a
  // number of seconds.
  ASSERT_EQ(pre_stop.size(), 2u);
  EXPECT_EQ(text(pre_stop[0]), "sleep");
  for (const char* bound : {"requests", "limits"}) {
    EXPECT_FALSE(text(c["resources"][bound]["cpu"]).empty()) << bound;
    EXPECT_FALSE(text(c["resources"][bound]["memory"]).empty()) << bound;
  }
  // The pod labels are what the Service and the budget select.
  YAML::Node labels = deployment["spec"]["template"]["metadata"]["labels"];
  for (const char* selecting : {"Service", "PodDisruptionBudget"}) {
    // A Service holds its labels directly under selector, while a PodDisruptionBudget has them one
    // level down in matchLabels.
    YAML::Node selector = std::string(selecting) == "Service"
                              ? kind(selecting)["spec"]["selector"]
                              : kind(selecting)["spec"]["selector"]["matchLabels"];
    ASSERT_TRUE(selector.IsMap()) << selecting;
    for (const auto& pair : selector) {
      // Each selected label must be on the pod with the same value. The pod may carry further
      // labels, which do not affect the selection.
      EXPECT_EQ(text(labels[text(pair.first)]), text(pair.second)) << selecting;
    }
  }
}

TEST_F(ManifestsTest, ThePodRunsAsTheImagesUserAndMountsTheConfigWhereTheImageLooksForIt) {
  std::string dockerfile = ReadSourceFile("Dockerfile");
  ASSERT_FALSE(dockerfile.empty());
  // The runtime stage's last WORKDIR and USER.
  auto last = [&](const std::string& instruction) {
    // Searching from the end finds the last such instruction, the one in force when the container
    // runs. The newline and the space keep the word from matching inside other text.
    size_t at = dockerfile.rfind("\n" + instruction + " ");
    if (at == std::string::npos) return std::string();
    // Skips the newline, the instruction and the space: 6 characters for "USER".
    size_t start = at + instruction.size() + 2;
    return dockerfile.substr(start, dockerfile.find('\n', start) - start);
  };
  YAML::Node pod = kind("Deployment")["spec"]["template"]["spec"];
  // The Dockerfile has user and group in one value, so the pod's two fields are joined with ":".
  // IDs 1000 and 1000, say, would have to read "1000:1000" there.
  EXPECT_EQ(last("USER"), text(pod["securityContext"]["runAsUser"]) + ":" +
                              text(pod["securityContext"]["runAsGroup"]));
  EXPECT_EQ(text(pod["securityContext"]["runAsNonRoot"]), "true");

  YAML::Node c = container();
  ASSERT_EQ(c["volumeMounts"].size(), 1u);
  // The gateway looks for config.json in its working directory, so the volume has to be mounted
  // exactly there.
  EXPECT_EQ(text(c["volumeMounts"][0]["mountPath"]), last("WORKDIR"));
  std::string volume = text(c["volumeMounts"][0]["name"]);
  ASSERT_EQ(pod["volumes"].size(), 1u);
  // Follows the chain from the mount to the volume and on to the ConfigMap; a different name at
  // either step would leave the pod without its configuration.
  EXPECT_EQ(text(pod["volumes"][0]["name"]), volume);
  EXPECT_EQ(text(pod["volumes"][0]["configMap"]["name"]),
            text(kind("ConfigMap")["metadata"]["name"]));
  EXPECT_EQ(text(pod["volumes"][0]["configMap"]["items"][0]["path"]), "config.json");
}

TEST_F(ManifestsTest, ServiceExposesOnlyTheGatewayPort) {
  YAML::Node ports = kind("Service")["spec"]["ports"];
  ASSERT_EQ(ports.size(), 1u);
  // targetPort refers to the container's port by name, so the admin port is not reachable through
  // this Service.
  EXPECT_EQ(text(ports[0]["targetPort"]), text(container()["ports"][0]["name"]));
  EXPECT_EQ(text(ports[0]["protocol"]), "TCP");
  EXPECT_EQ(text(kind("Service")["spec"]["type"]), "ClusterIP");
}

TEST_F(ManifestsTest, IngressForwardsExactlyRpcToTheService) {
  YAML::Node rules = kind("Ingress")["spec"]["rules"];
  ASSERT_EQ(rules.size(), 1u);
  YAML::Node paths = rules[0]["http"]["paths"];
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(text(paths[0]["path"]), "/rpc");
  // With Exact, "/rpc/" and "/rpc/x" do not match; a Prefix rule would let both through.
  EXPECT_EQ(text(paths[0]["pathType"]), "Exact");
  // A default backend would receive each request that no rule matches and so undo the limit to
  // "/rpc".
  EXPECT_FALSE(kind("Ingress")["spec"]["defaultBackend"]);
  YAML::Node backend = paths[0]["backend"]["service"];
  EXPECT_EQ(text(backend["name"]), text(kind("Service")["metadata"]["name"]));
  // The name meant here is that of the Service's port, not that of the container's.
  EXPECT_EQ(text(backend["port"]["name"]), text(kind("Service")["spec"]["ports"][0]["name"]));
}

// Sets environment variables for one scope of a test.
class ScopedEnv {
 public:
  // Removes the variables and does not bring back earlier values, so one that was set before the
  // scope is unset after it.
  ~ScopedEnv() {
    for (const std::string& name : names_) unsetenv(name.c_str());
  }
  void Set(const std::string& name, const std::string& value) {
    // The last argument makes setenv replace a value that is already there.
    setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

TEST_F(ManifestsTest, TheConfigMapLoadsWithTheDeploymentsEnvironmentAndListensOnTheProbedPorts) {
  TempDir dir;
  dir.Write("config.json", text(kind("ConfigMap")["data"]["config.json"]));
  const std::string file = dir.path() + "/config.json";
  // Values inherited from the shell that runs the tests would otherwise be in force for both loads
  // below.
  for (const char* name : {"CONFIGURATOR_ENV", "CONFIGURATOR_ENV_PREFIX"}) unsetenv(name);

  // Has to come before the variables are set: both loads read the same file, and only the
  // environment differs between them.
  Result<std::string> alone = LoadConfigText(file);
  ScopedEnv env;
  std::string backend;
  for (const YAML::Node& var : container()["env"]) {
    std::string name = text(var["name"]);
    env.Set(name, text(var["value"]));
    if (name == "CONFIGURATOR_GRPC_SERVERCONFIG_ADDR") backend = text(var["value"]);
  }
  // With an empty address the search for "GRpc.Addr=" below would no longer show that the
  // Deployment's value arrived.
  ASSERT_FALSE(backend.empty()) << "the Deployment sets no backend address";
  Result<std::string> loaded = LoadConfigText(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  // The file alone lacks the backend; the environment supplies it.
  EXPECT_EQ(alone.error().Text(), "Addr is required, but blank");
  // The space at the end of each pattern marks the end of the value: "WriteTimeout=10 " does not
  // match a timeout of 100.
  EXPECT_NE(loaded->find("Server.Addr=:8080 "), std::string::npos) << *loaded;
  EXPECT_NE(loaded->find("GRpc.Addr=" + backend + " "), std::string::npos) << *loaded;
  EXPECT_NE(loaded->find("Websocket.WriteTimeout=10 "), std::string::npos) << *loaded;
  EXPECT_NE(loaded->find("Admin.Addr=:8081 "), std::string::npos) << *loaded;
  // The pod's grace period covers the preStop sleep and the whole drain.
  const std::string marker = "Admin.ShutdownTimeout=";
  const size_t at = loaded->find(marker);
  ASSERT_NE(at, std::string::npos) << *loaded;
  // stoi stops at the first character that is not a digit, so the text after the number does no
  // harm.
  const int drain = std::stoi(loaded->substr(at + marker.size()));
  const int pre_stop = std::stoi(text(container()["lifecycle"]["preStop"]["exec"]["command"][1]));
  // The grace period must be strictly longer: with a drain of 20 s and a sleep of 5 s, 25 would
  // fail and 26 would pass. Kubernetes counts the preStop hook as part of this period and kills
  // the container when it runs out.
  EXPECT_GT(number(kind("Deployment")["spec"]["template"]["spec"]["terminationGracePeriodSeconds"]),
            drain + pre_stop);
}

}  // namespace
}  // namespace morvalen::testing
