#include "base/gref.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

// Every reference dropped through the holder, in order.
std::vector<int> dropped;
void drop(int* value) { dropped.push_back(*value); }
using IntRef = ovrel::Ref<int, drop>;

TEST(Ref, DropsEachReferenceOnceAndOnlyWhatItHolds)
{
    int a = 1, b = 2, c = 3;
    dropped.clear();
    {
        IntRef first(&a);
        IntRef second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), &a);
        EXPECT_TRUE(dropped.empty());

        second.reset(&b); // drops a
        IntRef third(&c);
        third = std::move(second); // drops c, holds b
        auto& alias = third;
        third = std::move(alias); // self-assignment keeps b
        EXPECT_EQ(third.get(), &b);

        int* given = third.release();
        EXPECT_EQ(given, &b);
        EXPECT_FALSE(third);

        IntRef filled(&a);
        *filled.out() = &c; // drops a, then holds what the callee wrote
        EXPECT_EQ(filled.get(), &c);
    } // drops c
    EXPECT_EQ(dropped, (std::vector<int> { 1, 3, 1, 3 }));
}

TEST(Ref, GObjectLivesAsLongAsItsHolders)
{
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    gpointer watch = object;
    g_object_add_weak_pointer(object, &watch);
    {
        ovrel::GObjectRef<GObject> owner(object);
        auto extra = ovrel::ref_object(object);
        owner.reset();
        EXPECT_NE(watch, nullptr); // the second holder still keeps it
    }
    EXPECT_EQ(watch, nullptr);

    ovrel::GErrorRef error;
    g_set_error_literal(error.out(), G_FILE_ERROR, G_FILE_ERROR_FAILED, "first");
    g_set_error_literal(
        error.out(), G_FILE_ERROR, G_FILE_ERROR_FAILED, "second"); // the first is dropped, not overwritten
    EXPECT_STREQ(error->message, "second");
}

} // namespace
