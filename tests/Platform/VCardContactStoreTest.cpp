// The vCard folder store over a small fixture folder and over texts that show single faults.

#include "Platform/VCardContactStore.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

std::filesystem::path fixtures() {
    return std::filesystem::path(ORBILANE_TEST_SOURCE_DIR) / "Platform" / "VCardFixtures" / "contacts";
}

std::vector<Contact> all(const ContactStore& store) {
    std::vector<Contact> contacts;
    EXPECT_TRUE(store.enumerateContacts([&](const Contact& contact) {
        contacts.push_back(contact);
        return true;
    }));
    return contacts;
}

TEST(VCardContactStoreTest, ReadsTheFolderInNameOrderAndSkipsWhatIsBroken) {
    testing::LogCapture logs;
    VCardContactStore store(fixtures());
    EXPECT_EQ(store.authorizationStatus(), ContactAuthorization::authorized);
    const auto contacts = all(store);
    ASSERT_EQ(contacts.size(), 5u);

    EXPECT_EQ(contacts[0].fullName, "Ann Smith");
    EXPECT_EQ(contacts[0].phones, (std::vector<ContactPhone>{{ContactLabel::mobile, "+1 555 0100"},
                                                             {ContactLabel::work, "(555) 0101"},
                                                             {ContactLabel::homeFax, "555-0102"}}));
    // No FN: the name is built from N.
    EXPECT_EQ(contacts[1].fullName, "Dr. Joanna Q Doe");
    EXPECT_EQ(contacts[1].phones,
              (std::vector<ContactPhone>{{ContactLabel::pager, "555-0103"}, {ContactLabel::home, "555-0104"}}));
    // vCard 4.0: a folded, escaped FN, a quoted TYPE list, a tel: URI and a grouped property.
    EXPECT_EQ(contacts[2].identifier, "urn:uuid:danny");
    EXPECT_EQ(contacts[2].fullName, "DANNY O, Brien");
    EXPECT_EQ(contacts[2].phones, (std::vector<ContactPhone>{{ContactLabel::workFax, "+1-555-0105"},
                                                             {ContactLabel::mobile, "+44 20 7946 0000"}}));
    // The card without END is skipped; the next card and a nameless one are read.
    EXPECT_EQ(contacts[3].fullName, "Nameless follows");
    EXPECT_EQ(contacts[4].fullName, "");
    EXPECT_EQ(contacts[4].phones, (std::vector<ContactPhone>{{"", "555-0199"}}));

    EXPECT_TRUE(logs.contains("filesystem", "b-mixed.vcf skipped: card 2: no END before the next BEGIN"));
    EXPECT_TRUE(logs.contains("filesystem", "c-latin1.vcf skipped: not UTF-8"));
}

TEST(VCardContactStoreTest, OversizedFilesAndAMissingFolder) {
    testing::LogCapture logs;
    VCardContactStore::Limits limits;
    limits.maxFileBytes = 100;
    VCardContactStore small(fixtures(), limits);
    const auto contacts = all(small);
    EXPECT_TRUE(contacts.empty());
    EXPECT_TRUE(logs.contains("filesystem", "a-people.vcf skipped: larger than 100 bytes"));

    VCardContactStore missing("/nonexistent/orbilane/contacts");
    EXPECT_TRUE(all(missing).empty());
}

TEST(VCardContactStoreTest, ParsingIsBoundedAndStopsWhenAsked) {
    std::string text = "BEGIN:VCARD\nFN:Many\n";
    for (int i = 0; i < 100; ++i) text += "TEL:" + std::to_string(i) + "\n";
    text += "END:VCARD\nBEGIN:VCARD\nFN:Second\nEND:VCARD\n";
    VCardContactStore::Limits limits;
    limits.maxPhonesPerContact = 3;
    auto parsed = VCardContactStore::parse(text, "many.vcf", limits);
    ASSERT_EQ(parsed.contacts.size(), 2u);
    EXPECT_EQ(parsed.contacts[0].phones.size(), 3u);
    EXPECT_EQ(parsed.contacts[0].identifier, "many.vcf#1");

    // Lines without a colon, a card that never ends, and text outside cards.
    parsed = VCardContactStore::parse("junk\nBEGIN:VCARD\nFN:A\nno colon here\nEND:VCARD\nBEGIN:VCARD\nFN:B\n", "x");
    EXPECT_TRUE(parsed.contacts.empty());
    EXPECT_EQ(parsed.skipped.size(), 2u);
}

}  // namespace
}  // namespace orbilane
