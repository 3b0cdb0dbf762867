// Page cache: capacity and forced inserts, CLOCK eviction and what it may never drop, upserts,
// stale entries, clearing, truncation and the spill test.
#include "engine/storage/pager/page_cache.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace vantu::core::storage::pager {
namespace {

PageRef loaded(size_t id) {
  auto p = make_page(int64_t(id));
  p->get().buffer = make_buffer(Buffer(std::vector<uint8_t>(512)));
  p->set_loaded();
  return p;
}

std::string err(const CacheResult& r) { return r ? "ok" : r.error().to_string(); }

// Puts page `id` in the cache dirty; a dirty page other than page 1 lowers the count of evictable
// pages, as the pager's add_dirty does.
void insert_dirty(PageCache& c, size_t id) {
  auto p = loaded(id);
  p->set_dirty();
  ASSERT_EQ(err(c.insert(id, p)), "ok");
  if (id != 1) c.decrement_evictable_count();
}

// The page numbers of a spill's candidates, in the order the spill writes them.
std::vector<size_t> candidate_ids(const SpillCheck& s) {
  std::vector<size_t> ids;
  for (const auto& g : s.candidates) ids.push_back(g.page()->get_id());
  return ids;
}

TEST(PageCache, ZeroCapacityRefusesPlainInserts) {
  PageCache c(0);
  EXPECT_EQ(err(c.insert(2, loaded(2))), "Page cache is full");
  EXPECT_EQ(err(c.force_insert_page(2, loaded(2))), "ok");
  EXPECT_EQ(c.len(), 1u);
}

TEST(PageCache, NeverEvictsBusyPages) {
  // Each case fills a 1-entry cache with a page that must stay; the next insert is Full.
  struct Case { const char* what; size_t id; void (*make_busy)(const PageRef&); } cases[] = {
      {"dirty", 2, [](const PageRef& p) { p->set_dirty(); }},
      {"pinned", 2, [](const PageRef& p) { p->pin(); }},
      {"locked", 2, [](const PageRef& p) { p->set_locked(); }},
      {"page 1", 1, [](const PageRef&) {}},
  };
  for (const auto& k : cases) {
    PageCache c(1);
    auto p = loaded(k.id);
    k.make_busy(p);
    ASSERT_EQ(err(c.insert(k.id, p)), "ok");
    p.reset();  // no outside holder: the flag alone must protect it
    EXPECT_EQ(err(c.insert(9, loaded(9))), "Page cache is full") << k.what;
    EXPECT_EQ(err(c.force_insert_page(9, loaded(9))), "ok") << k.what;
    EXPECT_EQ(c.len(), 2u) << k.what;
  }
  // Held elsewhere.
  PageCache c(1);
  auto held = loaded(2);
  ASSERT_EQ(err(c.insert(2, held)), "ok");
  EXPECT_EQ(err(c.insert(3, loaded(3))), "Page cache is full");
  // A dirty page that was spilled may be evicted.
  PageCache s(1);
  auto sp = loaded(4);
  sp->set_dirty();
  sp->set_spilled();
  ASSERT_EQ(err(s.insert(4, sp)), "ok");
  std::weak_ptr<Page> gone = sp;
  sp.reset();
  EXPECT_EQ(err(s.insert(5, loaded(5))), "ok");
  EXPECT_FALSE(s.contains(4));
  // Its object is the cache's spare only, dropped with it.
  EXPECT_EQ(gone.use_count(), 1);
  EXPECT_NE(s.take_spare_page(), nullptr);
  EXPECT_TRUE(gone.expired());
}

TEST(PageCache, ClockSweepAndInsertPosition) {
  PageCache c(3);
  for (size_t k : {2, 3, 4}) ASSERT_EQ(err(c.insert(k, loaded(k))), "ok");
  // The first entry is the hand; later ones go just behind it, where the sweep comes last.
  EXPECT_EQ(c.ring_order(), (std::vector<size_t>{2, 3, 4}));
  ASSERT_TRUE(c.get(2).value());  // ref bit 1: survives one sweep pass
  EXPECT_EQ(c.ref_bit(2), 1);
  // The sweep passes 2 (lowering its reference value) and evicts 3, the oldest page nobody used,
  // which the cache alone held.
  std::weak_ptr<Page> victim = c.peek(3);
  ASSERT_EQ(err(c.insert(5, loaded(5))), "ok");
  EXPECT_FALSE(c.contains(3));
  EXPECT_TRUE(c.contains(2));
  EXPECT_EQ(c.ref_bit(2), 0);
  // The hand is at 4 now and 5 went in behind it: 5 is the last the sweep reaches.
  EXPECT_EQ(c.ring_order(), (std::vector<size_t>{2, 5, 4}));
  // Nothing but the cache's spare holds the victim, which shows nothing of page 4 any more.
  EXPECT_EQ(victim.use_count(), 1);
  PageRef spare = c.take_spare_page();
  ASSERT_NE(spare, nullptr);
  EXPECT_FALSE(spare->is_loaded());
  EXPECT_EQ(spare->get().buffer, nullptr);
  spare.reset();
  EXPECT_TRUE(victim.expired());
  EXPECT_EQ(c.evictable_count(), 3u);
  EXPECT_TRUE(c.get(4).value());
  // The page at the hand was used: the sweep passes it and takes 2, which waited longer unused
  // than 5, the page read last.
  ASSERT_EQ(err(c.insert(6, loaded(6))), "ok");
  EXPECT_FALSE(c.contains(2));
  EXPECT_TRUE(c.contains(5));
  EXPECT_TRUE(c.contains(4));
  PageCache empty;
  EXPECT_EQ(err(empty.evict_one()), "Cannot evict from empty cache");
  // A page object that comes back (deleted, then inserted again, as a page read does with the
  // object the cache kept) is a new entry: unused, the first the sweep takes.
  PageCache back(2);
  PageRef p = loaded(2);
  ASSERT_EQ(err(back.insert(2, p)), "ok");
  ASSERT_EQ(err(back.insert(3, loaded(3))), "ok");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(back.get_loaded(2));
  ASSERT_EQ(back.ref_bit(2), 3);
  ASSERT_EQ(err(back.delete_page(2)), "ok");
  p->get().buffer = make_buffer(Buffer(std::vector<uint8_t>(512)));
  p->set_loaded();
  ASSERT_EQ(err(back.insert(2, p)), "ok");
  EXPECT_EQ(back.ref_bit(2), 0);
  p.reset();
  ASSERT_TRUE(back.get_loaded(3));
  ASSERT_EQ(err(back.insert(4, loaded(4))), "ok");
  EXPECT_FALSE(back.contains(2));
  EXPECT_TRUE(back.contains(3));
}

// The buffer of a page the cache drops is kept for the next read only when nothing else can reach
// it; it is handed out once, for its own length only, and the dropped page never keeps it.
TEST(PageCache, DroppedPageBufferIsKeptOnlyWhenNoOneElseHoldsIt) {
  std::shared_ptr<Buffer> outside;  // a copy of a buffer handle taken by the case
  struct Case {
    const char* what;
    std::function<PageRef()> make;
    bool evict;  // else deleted while the test holds the page
    bool kept;
  } cases[] = {
      {"evicted", [] { return loaded(2); }, true, true},
      {"deleted while the page is held", [] { return loaded(2); }, false, true},
      {"buffer handle held elsewhere",
       [&] {
         auto p = loaded(2);
         outside = p->get().buffer.shared();
         return p;
       },
       true, false},
      {"immutable shared bytes",
       [] {
         auto p = make_page(2);
         auto data = std::make_shared<const std::vector<uint8_t>>(512, uint8_t(1));
         p->get().buffer = make_buffer(Buffer::new_shared(SharedBufferData(data)));
         p->set_loaded();
         return p;
       },
       true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    outside.reset();
    PageCache c(1);
    PageRef p = k.make();
    const Buffer* b = p->get().buffer.get();
    ASSERT_EQ(err(c.insert(2, p)), "ok");
    if (k.evict) {
      p.reset();
      ASSERT_EQ(err(c.insert(3, loaded(3))), "ok");
    } else {
      ASSERT_EQ(err(c.delete_page(2)), "ok");
      EXPECT_FALSE(p->is_loaded());
      EXPECT_EQ(p->get().buffer, nullptr);
    }
    EXPECT_FALSE(c.contains(2));
    EXPECT_EQ(c.take_spare_buffer(1024), nullptr);  // another length: not handed out
    std::shared_ptr<Buffer> spare = c.take_spare_buffer(512);
    EXPECT_EQ(spare != nullptr, k.kept);
    if (spare) {
      EXPECT_EQ(spare.get(), b);
    }
    EXPECT_EQ(c.take_spare_buffer(512), nullptr);  // once only
  }
  // Clearing the cache lets the spare go.
  PageCache c(1);
  ASSERT_EQ(err(c.insert(2, loaded(2))), "ok");
  ASSERT_EQ(err(c.insert(3, loaded(3))), "ok");
  ASSERT_EQ(err(c.clear(true)), "ok");
  EXPECT_EQ(c.take_spare_buffer(512), nullptr);
}

// The object of a page the cache drops is kept for the next read only when nothing else holds it,
// unloaded and without its bytes; at most one is kept however many pages go, and it is handed out
// once. A page deleted while held elsewhere keeps its object (and stays its holder's alone).
TEST(PageCache, DroppedPageObjectIsKeptOnceAndEmpty) {
  struct Case {
    const char* what;
    bool held;   // the test keeps a handle on every page
    bool evict;  // else deleted
  } cases[] = {
      {"evicted", false, true},
      {"deleted", false, false},
      {"deleted while held elsewhere", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    PageCache c(2);
    std::vector<std::weak_ptr<Page>> dropped;
    std::vector<PageRef> held;
    for (size_t n = 2; n < 40; ++n) {
      PageRef p = loaded(n);
      if (k.held) held.push_back(p);
      dropped.push_back(p);
      ASSERT_EQ(err(c.insert(n, std::move(p))), "ok");
      if (!k.evict) { ASSERT_EQ(err(c.delete_page(n)), "ok"); }
    }
    // Every page object but the spare is gone (or is its holder's alone), whatever the count.
    size_t alive_in_cache_only = 0;
    for (const auto& w : dropped) {
      const PageRef p = w.lock();
      if (!p || c.peek(p->get_id()) == p) continue;
      EXPECT_FALSE(p->is_loaded()) << p->get_id();
      EXPECT_EQ(p->get().buffer, nullptr) << p->get_id();
      if (!k.held) ++alive_in_cache_only;
    }
    EXPECT_EQ(alive_in_cache_only, k.held ? 0u : 1u);
    PageRef spare = c.take_spare_page();
    EXPECT_EQ(spare != nullptr, !k.held);
    if (spare) {
      EXPECT_FALSE(spare->is_loaded());
      EXPECT_EQ(spare->get().buffer, nullptr);
      EXPECT_EQ(spare.use_count(), 1);
    }
    EXPECT_EQ(c.take_spare_page(), nullptr);  // once only
  }
  // Clearing the cache lets the spare go.
  PageCache c(1);
  ASSERT_EQ(err(c.insert(2, loaded(2))), "ok");
  ASSERT_EQ(err(c.insert(3, loaded(3))), "ok");
  ASSERT_EQ(err(c.clear(true)), "ok");
  EXPECT_EQ(c.take_spare_page(), nullptr);
}

// A read into a full cache takes over the entry eviction would drop: the page object and its
// buffer come back for the read, renumbered and emptied, and the cache ends as an eviction and an
// insert of the new page would leave it (ring, reference values, count). A victim whose page or
// buffer someone else may reach is evicted the usual way instead; a cache not exactly full, or
// with nothing to evict, is left as it was.
TEST(PageCache, ReadTakesOverTheEvictedEntry) {
  std::shared_ptr<Buffer> outside;
  std::vector<PageRef> held;
  struct Case {
    const char* what;
    size_t capacity;
    size_t buffer_len;
    std::function<void(PageCache&)> prepare;  // after pages 2, 6, 3 and 4 went in (6 the victim)
    enum { Reused, Evicted, Untouched } outcome;
  } cases[] = {
      {"victim held by the cache alone", 4, 512, [](PageCache&) {}, Case::Reused},
      {"victim's buffer handle held elsewhere", 4, 512,
       [&](PageCache& c) { outside = c.peek(6)->get().buffer.shared(); }, Case::Evicted},
      {"buffer of another length", 4, 1024, [](PageCache&) {}, Case::Evicted},
      {"immutable shared bytes", 4, 512,
       [](PageCache& c) {
         auto data = std::make_shared<const std::vector<uint8_t>>(512, uint8_t(1));
         c.peek(6)->get().buffer = make_buffer(Buffer::new_shared(SharedBufferData(data)));
       },
       Case::Evicted},
      {"room left", 5, 512, [](PageCache&) {}, Case::Untouched},
      {"over capacity", 4, 512,
       [&](PageCache& c) {
         for (size_t k : {2, 3, 4, 6}) held.push_back(c.peek(k));
         ASSERT_EQ(err(c.force_insert_page(7, loaded(7))), "ok");
         held.clear();
       },
       Case::Untouched},
      {"every page held", 4, 512,
       [&](PageCache& c) {
         for (size_t k : {2, 3, 4, 6}) held.push_back(c.peek(k));
       },
       Case::Untouched},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    outside.reset();
    held.clear();
    PageCache c(k.capacity), twin(k.capacity);
    for (PageCache* x : {&c, &twin})
      for (size_t n : {2, 6, 3, 4}) ASSERT_EQ(err(x->force_insert_page(n, loaded(n))), "ok");
    for (PageCache* x : {&c, &twin}) ASSERT_TRUE(x->get(2).value());  // 2 survives one pass
    k.prepare(c);
    const std::vector<size_t> before = c.ring_order();
    std::weak_ptr<Page> victim = c.peek(6);
    const Buffer* victim_bytes = c.peek(6)->get().buffer.get();
    PageRef page = c.reuse_victim_for(5, k.buffer_len);
    EXPECT_EQ(page != nullptr, k.outcome == Case::Reused);
    if (k.outcome == Case::Untouched) {
      EXPECT_EQ(c.ring_order(), before);
      EXPECT_EQ(c.ref_bit(2), 1);
      EXPECT_TRUE(c.contains(6));
      EXPECT_EQ(c.take_spare_page(), nullptr);
      continue;
    }
    EXPECT_FALSE(c.contains(6));
    if (k.outcome == Case::Evicted) {
      EXPECT_FALSE(c.contains(5));
      EXPECT_EQ(c.len(), 3u);
      EXPECT_NE(c.take_spare_page(), nullptr);
      continue;
    }
    // The twin evicts 6 and inserts 5 the usual way (behind the hand, which is not the ring's head).
    ASSERT_EQ(err(twin.insert(5, loaded(5))), "ok");
    EXPECT_EQ(c.ring_order(), twin.ring_order());
    for (size_t n : {2, 3, 4, 5}) EXPECT_EQ(c.ref_bit(n), twin.ref_bit(n)) << n;
    EXPECT_EQ(c.evictable_count(), twin.evictable_count());
    EXPECT_EQ(page.get(), victim.lock().get());
    EXPECT_EQ(c.peek(5), page);
    // Page 5 now, locked for the read into the bytes it kept, which nobody else holds.
    EXPECT_EQ(page->get_id(), 5u);
    EXPECT_EQ(page->flags(), PAGE_LOCKED);
    EXPECT_EQ(page->get().buffer.get(), victim_bytes);
    EXPECT_EQ(page->get().buffer.shared().use_count(), 1);
    EXPECT_EQ(c.take_spare_page(), nullptr);  // nothing was dropped
    // Neither a victim nor a stale entry while locked: the cache keeps it whatever comes next.
    EXPECT_EQ(err(c.delete_page(5)), "page 5 is locked");
    for (size_t n : {7, 8, 9, 10}) ASSERT_EQ(err(c.insert(n, loaded(n))), "ok");
    EXPECT_EQ(c.peek(5), page);
  }
  // A page of another range of numbers takes the entry as an eviction and an insert would: the
  // emptied range's chunk serves the new one, and ranges left empty hold none.
  for (size_t from : {3, 5000, 9000}) {
    SCOPED_TRACE(from);
    PageCache c(1), twin(1);
    for (PageCache* x : {&c, &twin}) ASSERT_EQ(err(x->insert(from, loaded(from))), "ok");
    PageRef page = c.reuse_victim_for(4100, 512);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(err(twin.insert(4100, loaded(4100))), "ok");
    EXPECT_EQ(c.keys(), twin.keys());
    EXPECT_EQ(c.map_chunk_count(), twin.map_chunk_count());
    EXPECT_EQ(c.peek(4100), page);
    EXPECT_FALSE(c.contains(from));
    // The lookup of the hit path finds the page under its new number, once loaded; the chunks'
    // counts are the twin's: emptied again, both give the chunk back and make none for a new range.
    page->finish_load();
    EXPECT_EQ(c.get_loaded(4100), page);
    EXPECT_EQ(c.get_loaded(from), nullptr);
    page.reset();
    for (PageCache* x : {&c, &twin}) {
      ASSERT_EQ(err(x->delete_page(4100)), "ok");
      ASSERT_EQ(err(x->insert(20000, loaded(20000))), "ok");
    }
    EXPECT_EQ(c.map_chunk_count(), twin.map_chunk_count());
  }
  // The victim's range keeping other pages or not, the target's range holding pages or not: the
  // chunks' counts stay the twin's as every page is deleted in turn, so a range's chunk is given
  // back exactly when its last page goes, and each page is found under its number until then.
  struct Ranges { const char* what; std::vector<size_t> pages; size_t to; } ranges[] = {
      {"victim's range keeps a page, target's range holds one", {3, 4, 4200}, 4100},
      {"within one range that keeps a page", {3, 4, 4200}, 9},
      {"victim's range keeps a page, target's range is new", {3, 4}, 4100},
      {"victim's range empties, target's range holds one", {3, 4200}, 4100},
      {"victim's range empties, target's range is new", {3, 5000}, 4100},
  };
  for (const auto& k : ranges) {
    SCOPED_TRACE(k.what);
    PageCache c(k.pages.size()), twin(k.pages.size());
    for (PageCache* x : {&c, &twin})
      for (size_t n : k.pages) ASSERT_EQ(err(x->insert(n, loaded(n))), "ok");
    PageRef page = c.reuse_victim_for(k.to, 512);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(err(twin.insert(k.to, loaded(k.to))), "ok");
    ASSERT_FALSE(c.contains(3));  // the first page in is the victim
    page->finish_load();
    EXPECT_EQ(c.get_loaded(k.to), page);
    page.reset();
    std::vector<size_t> left = c.keys();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left.size(), k.pages.size());
    EXPECT_EQ(c.map_chunk_count(), twin.map_chunk_count());
    for (size_t i = 0; i < left.size(); ++i) {
      for (size_t j = i; j < left.size(); ++j) EXPECT_TRUE(c.get_loaded(left[j])) << left[j];
      for (PageCache* x : {&c, &twin}) ASSERT_EQ(err(x->delete_page(left[i])), "ok");
      EXPECT_EQ(c.map_chunk_count(), twin.map_chunk_count()) << "after deleting " << left[i];
    }
  }
  // Wherever the victim stands in the ring (its head, the middle, its tail, or alone), the cache
  // ends as an eviction and an insert leave it, the hand included: the next page read after it
  // evicts the same page and lands in the same place in both.
  struct Place { const char* what; size_t capacity; std::vector<size_t> used; size_t victim; } places[] = {
      {"head", 4, {}, 2}, {"second", 4, {2}, 3}, {"third", 4, {2, 3}, 4}, {"tail", 4, {2, 3, 4}, 5}, {"alone", 1, {}, 2},
  };
  for (const auto& k : places) {
    SCOPED_TRACE(k.what);
    PageCache c(k.capacity), twin(k.capacity);
    for (PageCache* x : {&c, &twin}) {
      for (size_t n = 2; n < 2 + k.capacity; ++n) ASSERT_EQ(err(x->insert(n, loaded(n))), "ok");
      for (size_t n : k.used) ASSERT_TRUE(x->get(n).value());
    }
    PageRef page = c.reuse_victim_for(9, 512);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(err(twin.insert(9, loaded(9))), "ok");
    EXPECT_FALSE(c.contains(k.victim));
    EXPECT_FALSE(twin.contains(k.victim));
    EXPECT_EQ(c.ring_order(), twin.ring_order());
    for (size_t n : c.keys()) EXPECT_EQ(c.ref_bit(n), twin.ref_bit(n)) << n;
    page->finish_load();
    page.reset();
    for (PageCache* x : {&c, &twin}) ASSERT_EQ(err(x->insert(10, loaded(10))), "ok");
    EXPECT_EQ(c.ring_order(), twin.ring_order());
  }
  // Page 1 is never taken by this path.
  PageCache c(1);
  ASSERT_EQ(err(c.insert(2, loaded(2))), "ok");
  EXPECT_DEATH((void)c.reuse_victim_for(1, 512), "cannot take an evicted entry");
}

// The sweep keeps turning while the one evictable page still has reference bits to lower (up to
// three turns past the other, dirty pages); a cache without any evictable page answers Full and
// keeps every page, and evicts as soon as one of them becomes evictable.
TEST(PageCache, SweepTurnsAsLongAsAnEvictablePageNeeds) {
  for (int refs = 0; refs <= 3; ++refs) {
    for (size_t clean = 2; clean <= 5; ++clean) {
      SCOPED_TRACE(::testing::Message() << "refs " << refs << " clean page " << clean);
      PageCache c(4);
      std::vector<PageRef> dirty;
      for (size_t k = 2; k <= 5; ++k) {
        PageRef p = loaded(k);
        if (k != clean) {
          p->set_dirty();
          dirty.push_back(p);
        }
        ASSERT_EQ(err(c.insert(k, std::move(p))), "ok");
      }
      for (int i = 0; i < refs; ++i) ASSERT_TRUE(c.get(clean).value());
      ASSERT_EQ(c.ref_bit(clean), refs);
      EXPECT_EQ(err(c.insert(9, loaded(9))), "ok");
      EXPECT_FALSE(c.contains(clean));
      for (const PageRef& p : dirty) EXPECT_TRUE(c.contains(p->get_id()));
    }
  }
  PageCache c(3);
  std::vector<PageRef> pages;
  for (size_t k = 2; k <= 4; ++k) {
    pages.push_back(loaded(k));
    pages.back()->set_dirty();
    ASSERT_EQ(err(c.insert(k, pages.back())), "ok");
  }
  pages.clear();  // the dirty flags alone keep them
  EXPECT_EQ(err(c.insert(9, loaded(9))), "Page cache is full");
  EXPECT_EQ(c.len(), 3u);
  c.peek(3)->set_spilled();
  EXPECT_EQ(err(c.insert(9, loaded(9))), "ok");
  EXPECT_FALSE(c.contains(3));
  EXPECT_EQ(c.len(), 3u);
}

TEST(PageCache, KeyExistsAndUpsert) {
  PageCache c(4);
  auto p = loaded(2);
  ASSERT_EQ(err(c.insert(2, p)), "ok");
  EXPECT_EQ(err(c.insert(2, p)), "key already exists");
  EXPECT_EQ(c.ref_bit(2), 1);
  ASSERT_EQ(err(c.insert(3, loaded(3))), "ok");
  auto order = c.ring_order();
  EXPECT_EQ(c.evictable_count(), 2u);
  auto dirty = loaded(2);
  dirty->set_dirty();
  ASSERT_EQ(err(c.force_upsert_page(2, dirty)), "ok");
  EXPECT_EQ(c.peek(2), dirty);
  EXPECT_EQ(c.ring_order(), order);
  EXPECT_EQ(c.ref_bit(2), 2);
  EXPECT_EQ(c.evictable_count(), 1u);
}

TEST(PageCache, StaleEntries) {
  PageCache c(4);
  auto p = loaded(2);
  ASSERT_EQ(err(c.insert(2, p)), "ok");
  p->clear_loaded();
  EXPECT_EQ(c.get(2).value(), nullptr);
  EXPECT_FALSE(c.contains(2));
  auto d = loaded(3);
  ASSERT_EQ(err(c.insert(3, d)), "ok");
  d->clear_loaded();
  d->set_dirty();
  auto r = c.get(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "page 3 is dirty");
  EXPECT_TRUE(c.contains(3));
}

TEST(PageCache, DeleteRefusals) {
  struct Case { void (*busy)(const PageRef&); const char* message; } cases[] = {
      {[](const PageRef& p) { p->set_locked(); p->set_dirty(); }, "page 7 is locked"},
      {[](const PageRef& p) { p->set_dirty(); p->pin(); }, "page 7 is dirty"},
      {[](const PageRef& p) { p->pin(); }, "page 7 is pinned"},
  };
  for (const auto& k : cases) {
    PageCache c(4);
    auto p = loaded(7);
    ASSERT_EQ(err(c.insert(7, p)), "ok");
    k.busy(p);
    EXPECT_EQ(err(c.delete_page(7)), k.message);
    EXPECT_TRUE(c.contains(7));
  }
}

TEST(PageCache, ClearAndTruncate) {
  PageCache c(40);
  std::vector<PageRef> pages;
  for (size_t k = 1; k <= 20; ++k) ASSERT_EQ(err(c.insert(k, loaded(k))), "ok");
  c.peek(5)->set_dirty();
  EXPECT_EQ(err(c.clear(false)), "page 5 is dirty");
  EXPECT_EQ(c.len(), 20u);
  c.peek(5)->clear_dirty();
  ASSERT_EQ(err(c.truncate(10)), "ok");
  auto keys = c.keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  auto d = c.peek(5);
  d->set_dirty();
  ASSERT_EQ(err(c.clear(true)), "ok");
  EXPECT_EQ(c.len(), 0u);
  EXPECT_TRUE(d->is_dirty());
  EXPECT_FALSE(d->is_loaded());
  EXPECT_EQ(c.evictable_count(), 0u);
  EXPECT_EQ(err(c.insert(3, loaded(3))), "ok");  // usable again
}

TEST(PageCache, DeleteCleanPagesAfterWalFrame) {
  PageCache c(10);
  struct Case { size_t id; uint64_t tag; bool dirty; bool kept; } cases[] = {
      {2, make_wal_tag(1, 5), false, true}, {3, make_wal_tag(1, 6), false, false},
      {4, make_wal_tag(1, 9), true, true},  {5, kWalTagNone, false, true}};
  for (auto k : cases) {
    auto p = loaded(k.id);
    p->set_wal_tag(k.tag);
    if (k.dirty) p->set_dirty();
    ASSERT_EQ(err(c.insert(k.id, p)), "ok");
  }
  ASSERT_EQ(err(c.delete_clean_pages_after_wal_frame(5)), "ok");
  for (auto k : cases) EXPECT_EQ(c.contains(k.id), k.kept) << k.id;
}

TEST(PageCache, SpillCheck) {
  PageCache c(10);  // threshold 9
  EXPECT_EQ(c.spill_threshold(), 9u);
  for (size_t k = 1; k <= 8; ++k) ASSERT_EQ(err(c.insert(k, loaded(k))), "ok");
  EXPECT_EQ(c.check_spill(1024).kind, SpillCheck::Kind::NotNeeded);
  // Fill to 10 with dirty pages only: nothing is countable except clean ones.
  // Marking dirty lowers the countable pages, as the pager's add_dirty does.
  auto mark_dirty = [&](size_t k) {
    c.peek(k)->set_dirty();
    if (k != 1) c.decrement_evictable_count();
  };
  for (size_t k = 1; k <= 8; ++k) mark_dirty(k);
  ASSERT_EQ(err(c.insert(9, loaded(9))), "ok");
  ASSERT_EQ(err(c.insert(10, loaded(10))), "ok");
  mark_dirty(9);
  mark_dirty(10);
  EXPECT_EQ(c.evictable_count(), 0u);
  c.peek(10)->overflow_cells.push_back({0, {1}});
  c.peek(4)->set_locked();  // its I/O in flight
  EXPECT_EQ(c.check_spill(0).kind, SpillCheck::Kind::NoCandidates);
  SpillCheck s = c.check_spill(1024);
  ASSERT_EQ(s.kind, SpillCheck::Kind::Candidates);
  // Never page 1, a locked page or a page with overflow cells.
  EXPECT_EQ(candidate_ids(s), (std::vector<size_t>{2, 3, 5, 6, 7, 8, 9}));
  c.peek(4)->clear_locked();
  EXPECT_TRUE(c.peek(2)->is_pinned());
  s.candidates.clear();
  EXPECT_FALSE(c.peek(2)->is_pinned());
  c.set_spill_enabled(false);
  EXPECT_EQ(c.check_spill(1024).kind, SpillCheck::Kind::NotNeeded);
}

TEST(PageCache, SpillTakesTheColdestDirtyPagesFirst) {
  // A cache of 10 full of dirty pages (none evictable), 3 and 5 used again and again. A spill
  // of a few pages leaves those two, their reference values untouched: the cold pages of the
  // sweep's first turn are enough, even when the last of them ends that turn. A spill of more
  // pages than are cold lowers the values of the others in its later turns, and takes them once
  // they are down to 0. Page 10, the last entry of the first turn, used once in the last case, is
  // left warm by that turn: the later turns lower it with the others, and take it first.
  struct Case { size_t max; std::vector<size_t> taken; uint8_t hot_ref_after; int last_uses = 0; } cases[] = {
      {4, {2, 4, 6, 7}, 3},
      {7, {2, 4, 6, 7, 8, 9, 10}, 3},  // every cold page, the last one at the end of the first turn
      {8, {2, 3, 4, 6, 7, 8, 9, 10}, 0},
      {1024, {2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
      {7, {2, 4, 6, 7, 8, 9, 10}, 1, 1},
  };
  for (const auto& k : cases) {
    PageCache c(10);
    for (size_t id = 1; id <= 10; ++id) insert_dirty(c, id);
    for (size_t hot : {3, 5})
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.get_loaded(hot));
    for (int i = 0; i < k.last_uses; ++i) ASSERT_TRUE(c.get_loaded(10));
    SpillCheck s = c.check_spill(k.max);
    ASSERT_EQ(s.kind, SpillCheck::Kind::Candidates) << k.max;
    EXPECT_EQ(candidate_ids(s), k.taken) << k.max;
    EXPECT_EQ(c.ref_bit(3), k.hot_ref_after) << k.max;
    EXPECT_EQ(c.ref_bit(5), k.hot_ref_after) << k.max;
  }
}

TEST(PageCache, SpillsFirstTurnGoesRoundFromTheHandPastTheTail) {
  // The hand away from the head: page 2, the one clean page, evicted, leaves it at page 3, and page
  // 11 goes in behind it, at the ring's far end from the hand (after page 1). 5 and 8 are used
  // again and again. The first turn runs from the hand to the tail and on from the head: the cold
  // page 11 is enough for a spill of every cold page, the warm pages' values left untouched.
  struct Case { size_t max; std::vector<size_t> taken; uint8_t hot_ref_after; } cases[] = {
      {7, {3, 4, 6, 7, 9, 10, 11}, 3},
      {1024, {3, 4, 5, 6, 7, 8, 9, 10, 11}, 0},
  };
  for (const auto& k : cases) {
    PageCache c(10);  // threshold 9
    for (size_t id = 1; id <= 10; ++id) {
      if (id == 2) ASSERT_EQ(err(c.insert(id, loaded(id))), "ok");
      else insert_dirty(c, id);
    }
    ASSERT_EQ(err(c.evict_one()), "ok");
    insert_dirty(c, 11);
    ASSERT_EQ(c.ring_order(), (std::vector<size_t>{1, 11, 3, 4, 5, 6, 7, 8, 9, 10}));
    for (size_t hot : {5, 8})
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.get_loaded(hot));
    SpillCheck s = c.check_spill(k.max);
    ASSERT_EQ(s.kind, SpillCheck::Kind::Candidates) << k.max;
    EXPECT_EQ(candidate_ids(s), k.taken) << k.max;
    EXPECT_EQ(c.ref_bit(5), k.hot_ref_after) << k.max;
    EXPECT_EQ(c.ref_bit(8), k.hot_ref_after) << k.max;
  }
}

TEST(PageCache, SpillCheckCountsThePagesEvictableNow) {
  // A cache of 10 (threshold 9) of dirty pages but one clean page, the count of evictable pages
  // short of it (as a count gone stale would be). The clean page makes the room needed when it can
  // be dropped now: no spill, the dirty pages met before it in the sweep let go again, their
  // reference values untouched. Held by a reader or pinned it makes no room, and the dirty pages go.
  struct Case { const char* what; bool held, pinned; SpillCheck::Kind kind; size_t taken; } cases[] = {
      {"droppable", false, false, SpillCheck::Kind::NotNeeded, 0},
      {"held", true, false, SpillCheck::Kind::Candidates, 8},
      {"pinned", false, true, SpillCheck::Kind::Candidates, 8},
  };
  for (const auto& k : cases) {
    PageCache c(10);
    PageRef clean;
    for (size_t id = 1; id <= 10; ++id) {
      auto p = loaded(id);
      if (id != 10) p->set_dirty();
      ASSERT_EQ(err(c.insert(id, p)), "ok");
      if (id != 1) c.decrement_evictable_count();
      if (id == 10) clean = p;
    }
    ASSERT_EQ(c.evictable_count(), 0u);
    ASSERT_TRUE(c.get_loaded(3));
    const uint8_t hot_ref = c.ref_bit(3);
    ASSERT_GT(hot_ref, 0);
    if (k.pinned) clean->pin();
    if (!k.held) clean.reset();
    SpillCheck s = c.check_spill(1024);
    EXPECT_EQ(s.kind, k.kind) << k.what;
    EXPECT_EQ(s.candidates.size(), k.taken) << k.what;
    for (size_t id = 2; id <= 9; ++id) EXPECT_EQ(c.peek(id)->is_pinned(), k.taken != 0) << k.what << " " << id;
    if (k.taken == 0) {
      EXPECT_EQ(c.ref_bit(3), hot_ref) << k.what;
    }
    EXPECT_EQ(c.needs_spill(), k.kind != SpillCheck::Kind::NotNeeded) << k.what;
  }
}

TEST(PageCache, NeedsSpillCountsEveryEntryEvictableNowWhereverItIs) {
  // A cache of 10 forced to 12 pages (threshold 9: a spill unless 3 entries can be dropped now),
  // every page dirty but the ones listed, the count of evictable pages short of all of them (as a
  // count gone stale would be). Clean and spilled pages alike make room, wherever they stand among
  // the dirty ones, the first or the last entry included; page 1, a held and a pinned page make
  // none.
  enum How : uint8_t { Clean, Spilled, Held, Pinned };
  struct Case { const char* what; std::vector<std::pair<size_t, How>> pages; bool needed; } cases[] = {
      {"three apart, the last one last", {{2, Clean}, {7, Clean}, {12, Clean}}, false},
      {"three together first", {{1, Clean}, {2, Clean}, {3, Clean}, {4, Clean}}, false},
      {"spilled ones", {{3, Spilled}, {6, Spilled}, {9, Clean}}, false},
      {"two, the last entry dirty", {{2, Clean}, {7, Clean}}, true},
      {"three with page 1", {{1, Clean}, {5, Spilled}, {12, Clean}}, true},
      {"three with a held one", {{2, Clean}, {7, Held}, {12, Clean}}, true},
      {"three with a pinned one", {{2, Pinned}, {7, Clean}, {12, Spilled}}, true},
  };
  for (const auto& k : cases) {
    PageCache c(10);
    std::vector<PageRef> held;
    for (size_t id = 1; id <= 12; ++id) {
      auto p = loaded(id);
      p->set_dirty();
      ASSERT_EQ(err(c.force_insert_page(id, p)), "ok") << k.what;
      if (id != 1) c.decrement_evictable_count();
    }
    ASSERT_EQ(c.len(), 12u) << k.what;
    ASSERT_EQ(c.evictable_count(), 0u) << k.what;
    for (const auto& [id, how] : k.pages) {
      PageRef p = c.peek(id);
      if (how == Spilled) p->set_spilled();
      else p->clear_dirty();
      if (how == Held) held.push_back(p);
      if (how == Pinned) p->pin();
    }
    EXPECT_EQ(c.needs_spill(), k.needed) << k.what;
  }
}

TEST(PageCache, SpillCheckOnTheCallersCountStillHeedsTheCacheNumbers) {
  // A caller that has just found too few entries evictable (check_spill's `counted`) spares the
  // count of the entries, but the test from the cache's own numbers still holds: below the
  // threshold, with spilling off, or with the evictable count covering the excess, no spill. A
  // stale count (a clean page the count misses) is not looked past then: the dirty pages go.
  struct Case { const char* what; size_t pages; bool spill_off; bool counted_clean; SpillCheck::Kind kind; size_t taken; } cases[] = {
      {"below the threshold", 8, false, false, SpillCheck::Kind::NotNeeded, 0},
      {"spilling off", 10, true, false, SpillCheck::Kind::NotNeeded, 0},
      {"the count covers the excess", 10, false, true, SpillCheck::Kind::NotNeeded, 0},
      {"a stale count", 10, false, false, SpillCheck::Kind::Candidates, 8},
  };
  for (const auto& k : cases) {
    PageCache c(10);  // threshold 9
    for (size_t id = 1; id <= k.pages; ++id) {
      auto p = loaded(id);
      if (id != k.pages) p->set_dirty();
      ASSERT_EQ(err(c.insert(id, p)), "ok");
      if (id != 1 && (id != k.pages || !k.counted_clean)) c.decrement_evictable_count();
    }
    c.set_spill_enabled(!k.spill_off);
    SpillCheck s = c.check_spill(1024, true);
    EXPECT_EQ(s.kind, k.kind) << k.what;
    EXPECT_EQ(s.candidates.size(), k.taken) << k.what;
  }
}

TEST(PageCache, Resize) {
  PageCache c(4);
  for (size_t k = 2; k <= 5; ++k) ASSERT_EQ(err(c.insert(k, loaded(k))), "ok");
  EXPECT_FALSE(c.resize(1));
  EXPECT_EQ(c.len(), 1u);
  EXPECT_EQ(c.spill_threshold(), 1u);
  c.peek(c.keys()[0])->set_dirty();
  EXPECT_FALSE(c.resize(1));  // unchanged capacity still "done"
  PageCache d(2);
  auto p = loaded(2);
  p->set_dirty();
  ASSERT_EQ(err(d.insert(2, p)), "ok");
  ASSERT_EQ(err(d.insert(3, loaded(3))), "ok");
  c.peek(c.keys()[0])->clear_dirty();
  d.peek(3)->set_dirty();
  EXPECT_TRUE(d.resize(1));
  EXPECT_EQ(d.capacity(), 2u);
}

TEST(PageCache, MapHoldsChunksOnlyForCachedRanges) {
  // A small cache walked over a large file: the chunks of ranges it left are given back (one is
  // kept spare), and lookups still find every cached page and nothing else.
  PageCache c(8);
  for (size_t k = 2; k < 20000; ++k) {
    ASSERT_EQ(err(c.insert(k, loaded(k))), "ok") << k;
    ASSERT_LE(c.map_chunk_count(), 4u) << k;
  }
  std::vector<size_t> keys = c.keys();
  ASSERT_EQ(keys.size(), 8u);
  const std::set<size_t> cached(keys.begin(), keys.end());
  for (size_t k = 1; k < 20100; ++k) ASSERT_EQ(c.contains(k), cached.contains(k)) << k;
  // Going back to a range given up reuses a chunk, with no entry left in it.
  size_t back = 2;
  while (cached.contains(back)) ++back;
  ASSERT_EQ(err(c.insert(back, loaded(back))), "ok");
  EXPECT_EQ(c.peek(back)->get_id(), int64_t(back));
  for (size_t k = 1; k < 1024; ++k) ASSERT_EQ(c.contains(k), k == back || cached.contains(k)) << k;
  for (size_t k : c.keys()) ASSERT_EQ(err(c.delete_page(k)), "ok") << k;
  EXPECT_EQ(c.len(), 0u);
  EXPECT_EQ(c.map_chunk_count(), 1u);
}
// The lines a hit hints for the next hit on a page: its header and cell pointer array as the page
// stands at that hit, whether the hint was made again or kept from an earlier hit, after changes to
// the cell count, to other header bytes, and to where the bytes lie.
TEST(PageCache, HitHintsTheHeaderAndPointerArrayAsTheyStand) {
  // Bytes of `len` bytes (a little more for the view's start) starting `off` bytes into a line.
  auto bytes_at = [](size_t off, size_t len) {
    HeapBlock block = HeapBlock::zeroed(len + 128);
    const size_t start = (64 - uintptr_t(block.data.get()) % 64) % 64 + off;
    return make_buffer(Buffer::new_heap_view(std::move(block), start));
  };
  // What the hint must cover: the header (12 bytes) and the array, cut at the page's end.
  auto expected = [](const PageRef& p, size_t cells) {
    const std::span<const uint8_t> b = p->get().bytes();
    const size_t end = std::min(b.size(), p->get().offset() + 12 + 2 * cells);
    const uintptr_t first = uintptr_t(b.data()), last = first + end - 1;
    return std::pair{first / 64 * 64, std::min<size_t>(63, last / 64 - first / 64 + 1)};
  };
  struct Case {
    const char* what;
    size_t id, off, cells;  // the page, where its bytes start in a line, its cell count
    std::function<size_t(const PageRef&)> change;  // changes the page, returns its cell count after
  } cases[] = {
      {"more cells", 2, 0, 3, [](const PageRef& p) { p->get().write_u16(3, 40); return 40; }},
      {"fewer cells", 2, 0, 40, [](const PageRef& p) { p->get().write_u16(3, 1); return 1; }},
      {"other header bytes", 2, 0, 7, [](const PageRef& p) { p->get().write_u16(5, 300); p->get().write_u16(1, 9); return 7; }},
      {"page 1", 1, 0, 3, [](const PageRef& p) { p->get().write_u16(3, 60); return 60; }},
      {"array past the end", 2, 0, 2000, [](const PageRef& p) { p->get().write_u16(3, 5); return 5; }},
      {"array past the end after", 2, 0, 5, [](const PageRef& p) { p->get().write_u16(3, 2000); return 2000; }},
      {"bytes moved, same count", 2, 0, 9, nullptr},
      {"bytes moved into a line", 2, 40, 9, nullptr},
      {"bytes from within a line", 2, 24, 9, [](const PageRef& p) { p->get().write_u16(3, 30); return 30; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    PageCache c(4);
    auto p = make_page(int64_t(k.id));
    p->get().buffer = bytes_at(k.off, 1024);
    p->get().write_u16(3, uint16_t(k.cells));
    p->set_loaded();
    ASSERT_EQ(err(c.insert(k.id, p)), "ok");
    ASSERT_EQ(c.get_loaded(k.id), p);
    EXPECT_EQ(c.hinted_lines(k.id), expected(p, k.cells));
    size_t cells = k.cells;
    if (k.change) {
      cells = k.change(p);
    } else {
      // The same header in other bytes: the old ones stay alive, so the address is new.
      auto old = p->get().buffer;
      p->get().buffer = bytes_at(k.off == 0 ? 0 : 40 - k.off, 1024);
      p->get().write_u16(3, uint16_t(cells));
    }
    for (int hit = 0; hit < 2; ++hit) {
      ASSERT_EQ(c.get_loaded(k.id), p);
      EXPECT_EQ(c.hinted_lines(k.id), expected(p, cells)) << "hit " << hit;
    }
  }
}
}  // namespace
}  // namespace vantu::core::storage::pager
