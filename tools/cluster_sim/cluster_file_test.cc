/*
 * Tests that a cluster file is accepted, or refused with exactly one message of the form
 * "FILE:LINE: field PATH: problem", and that the generator's output is fixed by its seed. Most
 * cases are tables: each entry builds a text, passes it to load_cluster_text and compares the
 * whole error string. run_sim runs the binary and checks its exit code, which is 2 for a bad or
 * absent cluster file and 1 for a bad generate argument. The example files are loaded from the
 * source tree, and the generated text is loaded back to check the counts it was asked for.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/cluster_sim/cluster_model.h"
#include "tools/cluster_sim/generate.h"
#include "tools/cluster_sim/sim_test_util.h"

namespace {

using vek_sim::Cluster;
using vek_sim_test::read_file;
using vek_sim_test::run_sim;
using vek_sim_test::source_dir;
using vek_sim_test::TempDir;
using vek_sim_test::write_file;

// A valid file whose line 9 is replaced by each case's text.
std::string with_line(const std::string &line9) {
  return "{\n"                                                     // 1
         "  \"cluster\": \"c1\",\n"                                // 2
         "  \"master\": \"m1\",\n"                                 // 3
         "  \"hosts\": [\n"                                        // 4
         "    {\"name\": \"m1\", \"address\": \"127.0.5.1\"},\n"   // 5
         "    {\"name\": \"s1\", \"address\": \"127.0.5.2\"}\n"    // 6
         "  ],\n"                                                  // 7
         "  \"pools\": [{\"name\": \"p\", \"type\": 1}],\n"        // 8
         + line9 +                                                 // 9
         "  \"reply\": {\"version\": 34}\n"                        // 10
         "}\n";
}

TEST(ClusterFile, ErrorsNameTheFieldAndItsLine) {
  struct Case {
    std::string line9;
    int line;
    std::string field;
    std::string problem;
  };
  const Case cases[] = {
      {"  \"service_classes\": [{\"name\": \"a\", \"goals\": [{\"type\": \"fast\"}]}],\n", 9,
       "service_classes[0].goals[0].type", "expected one of deadline, velocity, throughput, guarantee (or 0 to 3)"},
      {"  \"service_classes\": [{\"name\": \"a\", \"priority\": \"high\"}],\n", 9, "service_classes[0].priority",
       "expected a number"},
      {"  \"service_classes\": [{\"goals\": []}],\n", 9, "service_classes[0].name", "missing"},
      {"  \"service_classes\": [{\"name\": \"a\"}, {\"name\": \"a\"}],\n", 9, "service_classes[1].name",
       "class named twice"},
      {"  \"service_classes\": [{\"name\": \"a\", \"colour\": 1}],\n", 9, "service_classes[0].colour",
       "unknown field"},
      {"  \"conf\": {\"VEK HIB\": \"1\"},\n", 9, "conf.VEK HIB", "not a key name"},
      // Keys holding the characters a JSON pointer escapes still find their line.
      {"  \"conf\": {\"A\": \"1\",\n  \"a/b~c\": 2},\n", 10, "conf.a/b~c", "expected a string"},
      {"  \"behaviour\": [{\"op\": \"service_class\", \"action\": \"busy\", \"code\": 500}],\n", 9,
       "behaviour[0].code", "a busy answer is 230 or 628"},
      {"  \"behaviour\": [{\"op\": \"teleport\", \"action\": \"silent\"}],\n", 9, "behaviour[0].op",
       "unknown operation"},
      {"  \"behaviour\": [{\"op\": \"master_name\", \"action\": \"wrong_master\", \"to\": \"nowhere\"}],\n", 9,
       "behaviour[0].to", "not a host of the cluster"},
      {"  \"behaviour\": [{\"op\": \"handshake\", \"action\": \"refuse\"}],\n", 9, "behaviour[0].code", "missing"},
      {"  \"behaviour\": [{\"op\": \"pool\", \"action\": \"bad_checksum\"}],\n", 9, "behaviour[0].action",
       "bad_checksum needs strict_checking (only strict headers carry a checksum)"},
      {"  \"other_clusters\": [\"a_cluster_name_that_is_much_longer_than_forty\"],\n", 9, "other_clusters[0]",
       "longer than 39 characters"},
      {"  \"client_host\": \"s1\",\n", 9, "client_host", "also a server host"},
  };
  for (const Case &c : cases) {
    // The loop runs inside one test, so the trace names which inserted line failed.
    SCOPED_TRACE(c.line9);
    Cluster out;
    std::string error;
    // ASSERT stops at the first case that loads, since its error string would be meaningless to
    // compare.
    ASSERT_FALSE(vek_sim::load_cluster_text(with_line(c.line9), "f.json", &out, &error));
    EXPECT_EQ(error, "f.json:" + std::to_string(c.line) + ": field " + c.field + ": " + c.problem);
  }
}

TEST(ClusterFile, ErrorsInOtherPartsOfTheFile) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"{\n  \"cluster\": \"c\",\n  \"master\": \"m\",\n  \"hosts\": [\n    {\"name\": \"m\", \"address\": "
       "\"10.0.0.1\"}\n  ]\n}\n",
       "f.json:5: field hosts[0].address: an IPv4 address inside 127.0.0.0/8"},
      {"{\n  \"cluster\": \"c\",\n  \"master\": \"x\",\n  \"hosts\": [{\"name\": \"m\", \"address\": "
       "\"127.0.0.9\"}]\n}\n",
       "f.json:3: field master: not one of the hosts"},
      {"{\n  \"master\": \"m\",\n  \"hosts\": []\n}\n", "f.json:1: field cluster: missing"},
      {"{\n  \"cluster\": \"c\", \"master\": \"m\",\n  \"hosts\": [{\"name\": \"m\", \"address\": \"127.0.0.9\"}],\n"
       "  \"reply\": {\"version\": 35}\n}\n",
       "f.json:4: field reply.version: must be from 14 to 34"},
      {"{\n  \"cluster\": \"c\", \"master\": \"m\",\n  \"hosts\": [{\"name\": \"m\", \"address\": \"127.0.0.9\"}],\n"
       "  \"pools\": [\n    {\"name\": \"p\", \"type\": 2,\n     \"extension\": \"00zz0000\"}\n  ]\n}\n",
       "f.json:6: field pools[0].extension: expected hexadecimal digits for whole 4-byte words"},
  };
  for (const Case &c : cases) {
    Cluster out;
    std::string error;
    ASSERT_FALSE(vek_sim::load_cluster_text(c.text, "f.json", &out, &error));
    EXPECT_EQ(error, c.want);
  }
}

// The number overflows a double, and the refusal comes from the parser, so the message carries
// only "f.json: " with no line number; rfind at 0 checks that prefix.
TEST(ClusterFile, NumbersBeyondADoubleAreRefusedNotThrown) {
  Cluster out;
  std::string error;
  ASSERT_FALSE(vek_sim::load_cluster_text("{\n  \"cluster\": \"c\",\n  \"master\": 333333333333333E3333\n}\n",
                                          "f.json", &out, &error));
  EXPECT_EQ(error.rfind("f.json: ", 0), 0u) << error;
  EXPECT_NE(error.find("number overflow"), std::string::npos) << error;
}

TEST(ClusterFile, SyntaxErrorsCarryTheParsersLineAndTheBinaryExitsWith2) {
  TempDir d;
  const auto bad = d.path() / "bad.json";
  write_file(bad, "{\n  \"cluster\": \"c\",\n  \"master\": ,\n}\n");
  std::string err;
  EXPECT_EQ(run_sim({"check", bad.string()}, &err), 2);
  EXPECT_NE(err.find("line 3"), std::string::npos) << err;
  // A field problem, through serving as well as checking.
  write_file(bad, with_line("  \"service_classes\": [{\"name\": 7}],\n"));
  // The same field error must make both the check command and serving with --cluster exit 2, with
  // the message prefixed by the program name and ending in a newline.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"check", bad.string()}, std::vector<std::string>{"--cluster", bad.string()}}) {
    EXPECT_EQ(run_sim(args, &err), 2);
    EXPECT_EQ(err, "vek-sim: " + bad.string() + ":9: field service_classes[0].name: expected a string\n");
  }
  // An absent file is refused with the same exit code as a bad one.
  EXPECT_EQ(run_sim({"check", (d.path() / "absent.json").string()}, &err), 2);
}

TEST(ClusterFile, ExamplesLoad) {
  for (const char *name : {"small-cluster.json", "old-version-cluster.json", "busy-master.json"}) {
    Cluster c;
    std::string error;
    EXPECT_TRUE(vek_sim::load_cluster_file(source_dir() + "/examples/" + name, &c, &error)) << error;
  }
  Cluster small;
  std::string error;
  ASSERT_TRUE(vek_sim::load_cluster_file(source_dir() + "/examples/small-cluster.json", &small, &error));
  // Three pools of each type and every goal type.
  int per_type[5] = {};
  // Indexed by type directly, so slot 0 stays unused and slots 1 to 4 are the four pool types.
  for (const auto &p : small.pools) ++per_type[p.type];
  EXPECT_EQ(per_type[1], 3);
  EXPECT_EQ(per_type[2], 3);
  EXPECT_EQ(per_type[3], 3);
  EXPECT_EQ(per_type[4], 3);
  bool goal_types[4] = {};
  for (const auto &c : small.classes) {
    // Goal types run from 0 to 3, so every slot must be set.
    for (const auto &g : c.goals) goal_types[g.type] = true;
  }
  EXPECT_TRUE(goal_types[0] && goal_types[1] && goal_types[2] && goal_types[3]);
}

TEST(Generate, SameSeedSameBytesAndTheCountsAsAsked) {
  vek_sim::GenerateParams p;
  p.pools = 7;
  p.hosts_per_pool = 5;
  p.consumers = 3;
  p.loan_queues = 2;
  p.classes = 9;
  p.goals = 3;
  p.groups = 2;
  p.seed = 42;
  const std::string a = vek_sim::generate_cluster(p);
  EXPECT_EQ(a, vek_sim::generate_cluster(p));
  p.seed = 43;
  EXPECT_NE(a, vek_sim::generate_cluster(p));
  // Restored so that the binary run below, which passes --seed 42, must reproduce a.
  p.seed = 42;

  Cluster c;
  std::string error;
  ASSERT_TRUE(vek_sim::load_cluster_text(a, "generated", &c, &error)) << error;
  ASSERT_EQ(c.pools.size(), 7u);
  ASSERT_EQ(c.classes.size(), 9u);
  for (const auto &pool : c.pools) {
    EXPECT_EQ(pool.hosts.size(), 5u);
    EXPECT_EQ(pool.consumers.size(), 3u);
    EXPECT_EQ(pool.loan_queues.size(), 2u);
  }
  // With 9 classes, only classes 3 and 7 satisfy c % 4 == 3, giving two guarantee classes with one
  // goal each; every other class has p.goals goals.
  int guarantee = 0;
  for (const auto &cls : c.classes) {
    if (cls.goals.size() == 1 && cls.goals[0].type == 3) {
      ++guarantee;
    } else {
      EXPECT_EQ(cls.goals.size(), 3u) << cls.name;
    }
  }
  EXPECT_EQ(guarantee, 2);

  // The binary writes the same text for the same numbers.
  TempDir d;
  const auto out = d.path() / "gen.json";
  std::string err;
  // The flags mirror p field by field; servers and version are not passed, so both sides use their
  // defaults.
  ASSERT_EQ(run_sim({"generate", "--pools", "7", "--hosts-per-pool", "5", "--consumers", "3", "--loan-queues", "2",
                     "--classes", "9", "--goals", "3", "--groups", "2", "--seed", "42", "--out", out.string()},
                    &err),
            0)
      << err;
  EXPECT_EQ(read_file(out), a);
  // A negative count is an argument error, exit 1, unlike the exit 2 of a refused cluster file.
  EXPECT_EQ(run_sim({"generate", "--pools", "-1"}, &err), 1);
}

}  // namespace
