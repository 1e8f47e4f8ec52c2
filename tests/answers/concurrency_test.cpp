// Many devices' retries of one attempt at once: overlapping and repeated batches from several
// threads must leave a gapless server numbering, every acknowledged item in the log, and the
// highest client number of each question as its official answer.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "answers/fixture.h"

namespace tavi::answer {
namespace {

TEST_F(AnswerTest, ConcurrentOverlappingBatchesKeepNumberingAndNewestAnswers) {
  constexpr int Threads = 8;
  constexpr int BatchesPerThread = 25;
  std::mutex mu;
  std::vector<std::tuple<int64_t, int64_t, int64_t>> acked;  // question, client_seq, server_seq
  std::map<int64_t, int64_t> highestSent;
  std::vector<std::string> failures;

  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      std::vector<Item> previous;
      for (int b = 0; b < BatchesPerThread; ++b) {
        std::vector<Item> batch;
        if (!previous.empty() && rng() % 3 == 0) {
          batch = previous;  // a retry after a lost response
        } else {
          const int n = 1 + static_cast<int>(rng() % 6);
          for (int i = 0; i < n; ++i) {
            const int64_t question = q[rng() % q.size()];
            const int64_t cs = 1 + static_cast<int64_t>(rng() % 60);  // overlaps with other threads
            batch.push_back(item(question, cs, std::to_string(question * 1000 + cs)));
          }
        }
        auto r = save(batch, Start + 60'000 + b);
        std::lock_guard lock(mu);
        if (!r) {
          failures.push_back(r.error().text());
          continue;
        }
        for (const auto& it : batch) highestSent[it.questionId] = std::max(highestSent[it.questionId], it.clientSeq);
        for (const auto& a : r->acks) acked.emplace_back(a.questionId, a.clientSeq, a.serverSeq);
        previous = batch;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(failures.empty()) << failures.front();

  const int64_t rows = logRows();
  EXPECT_GT(rows, 0);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT server_seq) FROM answer_log"), rows);
  EXPECT_EQ(count("SELECT MIN(server_seq) FROM answer_log"), 1);
  EXPECT_EQ(count("SELECT MAX(server_seq) FROM answer_log"), rows);
  EXPECT_EQ(lastServerSeq(), rows);
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT DISTINCT question_id, client_seq FROM answer_log)"), rows);

  for (const auto& [question, cs, ss] : acked) {
    EXPECT_EQ(count("SELECT server_seq FROM answer_log WHERE question_id = " + std::to_string(question) +
                    " AND client_seq = " + std::to_string(cs)),
              ss);
  }
  for (const auto& [question, highest] : highestSent) {
    EXPECT_EQ(official(question), std::to_string(highest) + ":" + std::to_string(question * 1000 + highest));
  }
}

}  // namespace
}  // namespace tavi::answer
