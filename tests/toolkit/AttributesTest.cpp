#include <gtest/gtest.h>

#include "ui/toolkit/UIAttributes.h"

namespace rideze {
namespace {

QString Joined(const QList<UIAttribute>& attrs) {
    QStringList out;
    for (const UIAttribute& a : attrs) {
        out.append(a.name + "=[" + a.value + "]");
    }
    return out.join(u' ');
}

TEST(AttributeListTest, ParsesTheMarkupTheWindowsUse) {
    const struct {
        const char* text;
        const char* parsed;
    } cases[] = {
        {"height=\"35\" ", "height=[35]"},
        {"name=\"first_area\" float=\"false\" width=\"150\" ",
         "name=[first_area] float=[false] width=[150]"},
        {"name=\"flag_ico\" float=\"false\" padding=\"10,12,0,0\" width=\"16\" height=\"12\" "
         "bkimage=\"hongkong.png\"",
         "name=[flag_ico] float=[false] padding=[10,12,0,0] width=[16] height=[12] "
         "bkimage=[hongkong.png]"},
        {"align=\"left\" textcolor=\"#FF666666\" textpadding=\"2,0,0,0\" textpadding=\"0,12,0,0\" "
         "font=\"2\" ",
         "align=[left] textcolor=[#FF666666] textpadding=[2,0,0,0] textpadding=[0,12,0,0] "
         "font=[2]"},
        {"height=\"15\" name=\"OVPN-UDP+\" text=\"OVPN-UDP+\" font=\"0\" textcolor=\"#FF666666\" "
         "align=\"left\" textpadding=\"20,5,0,0\" ",
         "height=[15] name=[OVPN-UDP+] text=[OVPN-UDP+] font=[0] textcolor=[#FF666666] "
         "align=[left] textpadding=[20,5,0,0]"},
        {"text='single' bare=value", "text=[single] bare=[value]"},
        {"  a = \"1\"   b=\"\"", "a=[1] b=[]"},
        {"bkimage=\"file='x.png' dest='0,0,16,16'\"", "bkimage=[file='x.png' dest='0,0,16,16']"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto attrs = ParseAttributeList(QString::fromUtf8(c.text));
        ASSERT_TRUE(attrs.has_value());
        EXPECT_EQ(Joined(*attrs), QString::fromUtf8(c.parsed));
    }
}

TEST(AttributeListTest, MalformedListsAreRefusedWhole) {
    for (const char* bad : {"name=\"unclosed", "novalue", "=\"x\"", "a=\"1\" b", "a=\"1\" =2"}) {
        SCOPED_TRACE(bad);
        QString error;
        EXPECT_FALSE(ParseAttributeList(QString::fromUtf8(bad), &error).has_value());
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(AttributeValueTest, ValueForms) {
    EXPECT_EQ(ParseColor("#FF666666"), QColor(0x66, 0x66, 0x66, 0xFF));
    EXPECT_EQ(ParseColor("#80699400"), QColor(0x69, 0x94, 0x00, 0x80));
    EXPECT_EQ(ParseColor("#699400"), QColor(0x69, 0x94, 0x00));
    EXPECT_FALSE(ParseColor("699400").has_value());
    EXPECT_FALSE(ParseColor("#12345").has_value());
    EXPECT_FALSE(ParseColor("#GG000000").has_value());
    EXPECT_EQ(ParseMargins("10,12,0,0"), QMargins(10, 12, 0, 0));
    EXPECT_EQ(ParseMargins(" 1 , 2 ,3,4"), QMargins(1, 2, 3, 4));
    EXPECT_FALSE(ParseMargins("1,2,3").has_value());
    EXPECT_FALSE(ParseMargins("a,b,c,d").has_value());
    EXPECT_EQ(ParseRect("10,20,110,45"), QRect(10, 20, 100, 25));
    // An exclusive corner at the smallest int has no inclusive form.
    EXPECT_FALSE(ParseRect("0,0,-2147483648,0").has_value());
    EXPECT_FALSE(ParseRect("0,0,0,-2147483648").has_value());
    EXPECT_EQ(ParseSize("800,572"), QSize(800, 572));
    EXPECT_TRUE(ParseBool("true"));
    EXPECT_TRUE(ParseBool("TRUE"));
    EXPECT_FALSE(ParseBool("1"));
    EXPECT_FALSE(ParseBool("false"));
    EXPECT_EQ(ImageFileOf("\"usa.png\""), "usa.png");
    EXPECT_EQ(ImageFileOf("澳大利亚.png"), "澳大利亚.png");
    EXPECT_EQ(ImageFileOf("file='jdt1.gif' corner='2,2,2,2'"), "jdt1.gif");
    EXPECT_EQ(ImageFileOf("corner='2,2,2,2'"), "");
}

}  // namespace
}  // namespace rideze
