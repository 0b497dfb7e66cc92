// The catalog's order of points made within one second: a chain's newest
// point is its last, whatever the random part of the ids says.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/repository/repo_util.h"

namespace
{

using namespace trn::repo;

TEST(CatalogOrder, AChainMadeWithinOneSecondEndsWithItsNewestPoint)
{
	repo_test::scratch sc("dir");
	auto r = repo_test::make_repo(sc.url());
	std::mt19937_64 rng(7);
	std::string image = repo_test::random_image(rng, 4 * 65536);
	// Ten chains of four points, every point with the same snapshot time:
	// ids in random order would put the wrong one last in most of them.
	for (int c = 0; c < 10; c++) {
		std::string dev = "m/d" + std::to_string(c);
		point_info p = repo_test::write_point(*r, dev, image, nullptr, 1000);
		for (int k = 0; k < 3; k++) {
			image[(size_t)k * 65536] ^= 1;
			point_info q = repo_test::write_point(*r, dev, image, &p, 1000);
			p = q;
		}
		point_info latest;
		bool found = false;
		std::string err;
		ASSERT_TRUE(r->latest(dev, &latest, &found, &err)) << err;
		ASSERT_TRUE(found);
		EXPECT_EQ(latest.id, p.id) << "chain " << c;
	}
}

} // namespace
