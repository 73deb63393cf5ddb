/*
 * Finds graces in a built-in text table by flag number or by part of their name, and formats a
 * console line for one of them. lookup tries its argument as a number and otherwise hands it to
 * search. Both walk the table through for_each_row, which cuts it into lines and has data_line
 * parse them, so nothing is cached and a query reads the text afresh. Names in the results are
 * views into the static table and stay valid as long as the program runs. Lower-casing is left to
 * a function the caller passes in.
 */
#include "ks_logic/progression/grace_names.hpp"

#include <fmt/format.h>

#include <charconv>

#include "ks_logic/core/text.hpp"

namespace ks_logic::grace_names {

namespace {

// Generated from the host's data (see the first two lines); one data line per grace warp flag.
constexpr std::string_view kTable = R"TABLE(# generated from BonfireWarpParam.eventflagId -> textId1 -> PlaceName (base game and expansion)
# maps a grace warp event flag to the grace's display name
grace_flag	name
71000	Hallowreach Castle Gate
71046	Outer Ironbough Hall
71053	Stonereach Stair
71057	Marrowgate Cave
71061	Mistral Inner Spire
71065	North Saltmarsh Overlook
71073	East Tessary Shore
71088	Upper Palewood Tower
71091	Saltmarsh Upper Keep
71092	Harrowfen South Cave
71100	Larkspur Upper Rise
71136	Morrowind North Fort
71139	Stonereach Old Chapel
71140	Old Quillby Tower
71147	Saltmarsh Outer Well
71148	Kestrel Lower Road
71169	Umberfield Outer Well
71199	Duskmere Plaza
71211	Inner Östervik Overlook
71213	Wyrmfall Crossing
71237	Old Glimmerdeep Crossing
71238	Harrowfen West Fort
71243	Outer Northwatch Well
71253	Emberlight West Plaza
71257	Sablecross West Camp
71266	Larkspur North Tower
71269	Mistral Inner Grotto
71272	Tessary Inner Cave
71282	Emberlight Upper Bridge
71290	Yarrowdale Upper Keep
71300	Old Hallowreach Bridge
71308	Östervik North Overlook
71324	Inner Östervik Lake
71327	Hollowmere East Well
71342	Quillby Inner Bridge
71346	Northwatch Upper Fort
71350	Solwood Upper Chapel
71355	Outer Wyrmfall Lift
71360	Lanternfell West Causeway
71374	Palewood Lower Stair
71395	North Stonereach Lift
71408	Emberlight Upper Garden
71423	Upper Kestrel Grotto
71425	Ironbough North Ruins
71430	South Ashgrove Keep
71434	Inner Östervik Lift
71444	Velkor Upper Gate
71466	Marrowgate Rise
71494	South Wyrmfall Rise
71501	West Velkor Lift
71524	South Ironbough Fort
71526	Outer Rookhollow Garden
71565	Old Lanternfell Grotto
71568	West Morrowind Lake
71569	Greywater East Hollow
71572	South Solwood Ruins
71583	Old Emberlight Grotto
71600	West Ashgrove Garden
71618	Stonereach Outer Barracks
71621	Lanternfell South Lift
71642	Northwatch Castle
71643	Harrowfen South Grotto
71652	South Brannick Grotto
71654	South Northwatch Rise
71656	Upper Tidewell Causeway
71657	Cindervale Inner Terrace
71690	Old Glimmerdeep Chapel
71693	Kestrel East Terrace
71715	North Umberfield Ruins
71734	Old Larkspur Fort
71736	East Yarrowdale Chasm
71750	Solwood Upper Camp
71766	Wyrmfall Inner Terrace
71823	East Tidewell Castle
71835	North Elderholm Garden
71844	Hallowreach Inner Stair
71861	Upper Saltmarsh Hollow
71862	Östervik Outer Lift
71869	East Tidewell Chapel
71887	Inner Rookhollow Garden
71904	Upper Ærnholt Lake
71931	West Glimmerdeep Tower
71936	Wyrmfall Inner Ruins
71937	West Elderholm Hollow
71942	Tidewell North Cave
71944	Lower Tessary Chapel
71945	Duskmere North Terrace
71959	East Umberfield Hall
71971	Thornwick Tower
71994	West Dunmarrow Gate
72009	Windhelm Inner Fort
72010	Coldharbor Outer Barracks
72016	Quillby East Crossing
72037	Stonereach Inner Keep
72099	Zephyrine East Hall
72149	Marrowgate Inner Camp
72168	Upper Harrowfen Hall
72306	Inner Velkor Terrace
72314	Upper Palewood Crossing
72385	Upper Harrowfen Castle
72400	Inner Coldharbor Spire
72421	Inner Zephyrine Bridge
72459	Fairhaven East Tower
72484	West Stonereach Bridge
72498	Upper Lanternfell Bridge
72649	Inner Velkor Barracks
72679	North Fairhaven Causeway
72693	Outer Hollowmere Tower
72714	Fenmarch North Overlook
72725	Östervik East Keep
72739	Zephyrine Castle
72750	Northwatch South Terrace
72751	Umberfield Outer Plaza
72752	Glimmerdeep Inner Gate
72804	Umberfield Lower Cliffs
72829	Outer Morrowind Spire
72830	Lanternfell West Hollow
72848	Windhelm Old Hollow
72851	South Vesper Stair
72884	Northwatch Ruins
72907	Tessary Gate
72960	Lower Ironbough Plaza
72987	Vesper Lower Keep
72996	Mistral Upper Ruins
73001	Windhelm Upper Spire
73017	Hollowmere North Castle
73021	Ærnholt North Hall
73026	Outer Tessary Hall
73045	Ashgrove North Fort
73065	East Brimstock Grotto
73071	Lower Sablecross Garden
73077	East Morrowind Bridge
73107	West Ironbough Keep
73115	Inner Umberfield Chapel
73118	Inner Umberfield Cave
73120	North Morrowind Keep
73149	Upper Coldharbor Gate
73178	Ashgrove East Well
73203	North Morrowind Cliffs
73206	Tidewell Old Keep
73211	Outer Windhelm Plaza
73229	West Kestrel Rise
73244	Old Velkor Cave
73245	Thornwick Lower Gate
73261	Hollowmere North Shore
73336	Stonereach Upper Well
73354	South Palewood Camp
73360	Sablecross Lower Ruins
73361	Ravenhold Terrace
73366	Yarrowdale North Barracks
73427	Umberfield South Chasm
73441	Velkor North Hall
73456	Wyrmfall South Camp
73457	Kestrel East Causeway
73478	North Ostmere Shore
73491	Sablecross Inner Castle
73500	Old Palewood Gate
73502	East Sablecross Shore
73515	Rookhollow Outer Rise
73526	Lanternfell Camp
73529	Upper Solwood Plaza
73533	Outer Tidewell Causeway
73571	Solwood West Well
73594	Lower Quillby Spire
73606	Lower Solwood Spire
73626	Elderholm Upper Cave
73636	Vesper East Hall
73685	Upper Marrowgate Road
73699	Outer Ravenhold Barracks
73716	Old Glimmerdeep Well
73726	Brannick Outer Hall
73735	North Thornwick Grotto
73736	Upper Marrowgate Tower
73778	Saltmarsh Old Chapel
73786	Old Lanternfell Gate
73789	East Duskmere Keep
73811	Glimmerdeep Old Keep
73825	North Duskmere Stair
73828	Outer Sablecross Grotto
73829	South Coldharbor Castle
73840	Upper Duskmere Hollow
73860	Tidewell West Camp
73861	Upper Fairhaven Lake
73862	Östervik South Lift
73870	Saltmarsh Shore
73884	North Harrowfen Hall
73892	Inner Lanternfell Road
73902	Brimstock Lift
73905	West Ashgrove Chapel
73918	Brannick Upper Barracks
73937	Hallowreach Chasm
73950	Umberfield Lake
73971	Inner Marrowgate Stair
73972	North Yarrowdale Gate
74175	East Lanternfell Bridge
74187	East Ashgrove Spire
74192	Inner Sablecross Garden
74251	West Glimmerdeep Crossing
74269	Emberlight Upper Chasm
74434	Velkor South Lift
74679	Lower Wyrmfall Lift
74681	Brannick West Shore
74752	West Dunmarrow Overlook
74815	South Mistral Stair
74832	Hallowreach East Camp
74919	Ærnholt Lower Rise
76001	Ravenhold Tower
76002	Yarrowdale Inner Spire
76019	Lower Brannick Gate
76021	Old Palewood Spire
76022	West Velkor Plaza
76049	Elderholm North Spire
76053	Duskmere Old Camp
76054	Fairhaven North Bridge
76060	Hollowmere Upper Terrace
76062	East Saltmarsh Garden
76066	West Elderholm Bridge
76068	Brannick East Garden
76071	Glimmerdeep Inner Keep
76075	Ironbough Old Stair
76085	Mistral Outer Castle
76086	Quillby Overlook
76091	Ostmere Upper Terrace
76096	Lower Morrowind Causeway
76098	Velkor Plaza
76099	Lanternfell Lower Hollow
76102	West Marrowgate Spire
76105	Lower Sablecross Shore
76106	Inner Quillby Spire
76113	Dunmarrow Lower Chapel
76115	Tidewell North Stair
76117	Upper Ironbough Causeway
76122	South Brimstock Bridge
76124	Cindervale Chasm
76125	Upper Lanternfell Fort
76133	West Elderholm Cave
76138	Quillby South Plaza
76147	South Wyrmfall Tower
76150	Emberlight North Cave
76153	West Duskmere Ruins
76155	Palewood South Bridge
76164	Inner Morrowind Hollow
76171	North Harrowfen Road
76185	Glimmerdeep Lower Road
76187	Dunmarrow North Bridge
76193	Emberlight Upper Rise
76195	Hollowmere North Fort
76196	Emberlight Gate
76198	Old Dunmarrow Barracks
76199	Rookhollow Upper Gate
76208	Zephyrine East Lift
76209	Tidewell South Causeway
76210	Ironbough South Overlook
76217	North Windhelm Chasm
76229	Umberfield West Grotto
76230	Elderholm Old Chasm
76239	South Emberlight Crossing
76244	Lower Tessary Terrace
76246	East Tidewell Grotto
76249	West Tessary Garden
76251	Hollowmere Lift
76258	Sablecross Lower Lift
76260	East Morrowind Castle
76263	Östervik Outer Castle
76264	Tessary Old Tower
76267	Greywater East Fort
76270	North Vesper Keep
76274	Ashgrove Outer Plaza
76278	West Duskmere Spire
76280	Old Tessary Keep
76286	Lower Brannick Lake
76293	Old Palewood Road
76295	Harrowfen Lower Road
76312	South Northwatch Cliffs
76313	Brimstock South Hall
76328	Hollowmere Lower Lake
76329	South Ashgrove Tower
76337	Upper Ironbough Bridge
76338	Coldharbor Outer Tower
76357	Larkspur Upper Keep
76359	Ærnholt East Hall
76366	Zephyrine South Ruins
76371	Ostmere East Barracks
76374	Emberlight Camp
76379	Östervik South Hall
76382	Tidewell Upper Road
76387	Old Glimmerdeep Castle
76399	Östervik East Castle
76400	North Ravenhold Rise
76402	Old Harrowfen Road
76404	Hollowmere Lower Fort
76406	Morrowind South Hall
76408	Upper Coldharbor Hall
76410	Wyrmfall East Hollow
76413	Lower Coldharbor Lake
76417	Harrowfen Cave
76422	Hallowreach Outer Shore
76434	Old Tessary Terrace
76436	Thornwick South Ruins
76437	Duskmere Lower Barracks
76438	Ærnholt Lower Hall
76443	Marrowgate Inner Lake
76446	Inner Thornwick Lift
76447	Outer Kestrel Chasm
76450	Ærnholt East Gate
76453	Brannick Cliffs
76456	South Stonereach Stair
76471	Northwatch Upper Stair
76472	Stonereach East Stair
76474	Ostmere Lower Grotto
76480	Ravenhold West Rise
76481	North Coldharbor Castle
76486	South Marrowgate Road
76492	Old Fairhaven Road
76503	North Mistral Causeway
76508	Quillby Inner Causeway
76511	Emberlight South Plaza
76517	Cindervale Hollow
76519	Tessary Ruins
76525	Upper Fairhaven Keep
76528	Old Saltmarsh Garden
76529	Inner Saltmarsh Causeway
76534	Inner Elderholm Chasm
76535	South Velkor Keep
76541	South Stonereach Gate
76545	Saltmarsh Inner Spire
76547	Velkor South Garden
76549	South Tidewell Rise
76552	Inner Windhelm Garden
76568	Lower Ravenhold Shore
76574	West Sablecross Plaza
76576	Tidewell Fort
76596	Zephyrine Hollow
76598	Solwood West Cave
76601	Brimstock South Lake
76603	Hollowmere South Plaza
76605	Marrowgate Lake
76607	Vesper South Castle
76609	Ironbough West Lift
76611	Hallowreach Overlook
76614	Harrowfen East Hollow
76616	Inner Rookhollow Lake
76623	Outer Greywater Well
76630	Wyrmfall Upper Stair
76639	Outer Kestrel Well
76646	Windhelm Inner Barracks
76649	Ravenhold East Garden
76651	Inner Fairhaven Shore
76652	Marrowgate South Hall
76653	East Ravenhold Castle
76659	Fenmarch North Rise
76662	Ostmere Old Garden
76667	Fenmarch West Plaza
76671	Saltmarsh Inner Grotto
76677	Saltmarsh Inner Castle
76686	West Mistral Camp
76689	Larkspur Inner Shore
76694	Wyrmfall Old Shore
76696	Sablecross North Tower
76698	Inner Ironbough Barracks
76703	North Palewood Ruins
76708	Outer Tessary Chasm
76709	Ashgrove Overlook
76719	North Hollowmere Cave
76723	Harrowfen Lower Ruins
76729	Lanternfell Chapel
76730	Fenmarch Old Chasm
76740	Rookhollow South Bridge
76745	Windhelm East Castle
76752	Duskmere East Shore
76755	Outer Velkor Lake
76756	Inner Hollowmere Hollow
76759	Hallowreach Lower Ruins
76764	Tessary Lower Camp
76767	Duskmere South Plaza
76770	Thornwick Ruins
76773	Harrowfen Gate
76774	West Wyrmfall Fort
76778	South Lanternfell Cave
76780	Inner Emberlight Shore
76789	Old Mistral Lift
76791	Hallowreach East Garden
76792	Old Tidewell Rise
76794	Cindervale East Keep
76807	Greywater Well
76809	Outer Duskmere Chasm
76814	Sablecross East Bridge
76817	North Sablecross Ruins
76820	Duskmere Old Hollow
76821	Östervik North Lake
76825	Vesper Outer Well
76827	Umberfield East Tower
76831	Upper Tidewell Lake
76833	Inner Windhelm Lake
76838	Inner Marrowgate Bridge
76840	Old Thornwick Shore
76841	Lower Ashgrove Garden
76844	Kestrel West Grotto
76845	East Brannick Crossing
76850	Thornwick Inner Grotto
76857	Östervik Cave
76871	Hallowreach Old Chapel
76873	Ostmere Inner Lake
76874	Kestrel Causeway
76878	Windhelm Outer Bridge
76881	Emberlight Upper Causeway
76890	Rookhollow Road
76908	Velkor Upper Camp
76910	Rookhollow Rise
76924	Old Östervik Bridge
76925	Upper Mistral Shore
76929	Umberfield Outer Garden
76932	North Dunmarrow Barracks
76935	Mistral Upper Causeway
76940	Upper Östervik Spire
76947	Old Morrowind Causeway
76953	Thornwick East Causeway
76958	South Tessary Overlook
76960	Outer Stonereach Grotto
)TABLE";

// Accepts a decimal number that fills the whole text and fits 32 bits, for table rows and typed
// arguments alike. White space is not skipped, which is why lookup trims before calling. Leading
// zeros are harmless: "071000" reads as 71000.
std::optional<std::uint32_t> parse_flag(std::string_view text) {
    // std::from_chars refuses a plus sign, so one is taken off here. "+71000" then equals "71000",
    // while "++71000" still fails on its second sign; a minus sign fails too, because the target
    // type is unsigned.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Tested after the sign is removed, so a lone "+" is no number either.
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Both tests are needed. ec reports text without leading digits and values that overflow, such
    // as 4294967296; ptr stopping before the end reveals trailing characters, as in "71000x",
    // which from_chars by itself would read as 71000.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Calls f with the parsed rows in table order. There is no way to stop early, and the row passed
// in lives only for that call, so a callback that wants to keep it must copy it, as the lambdas
// here do with push_back.
template <class F>
void for_each_row(F&& f) {
    std::string_view rest = kTable;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // When no newline is left, end is npos and substr takes all that remains, so a last line
        // without a line break is still read.
        std::string_view line = rest.substr(0, end);
        // The npos case needs its own branch: npos + 1 wraps to 0, substr(0) would return the same
        // text again, and the loop would never end.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // With CRLF line ends the carriage return would otherwise stay on the end of the name and
        // show up in console text.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Lines that are not data need no special count or skip: the two starting with # have no
        // tab, and the heading's "grace_flag" is not a number, so data_line returns nothing for
        // them.
        if (auto row = data_line(line)) f(*row);
    }
}

}  // namespace

// The name in the result is a view into line, so the characters behind line must outlive it.
// for_each_row meets this because its lines are slices of kTable; a caller passing a temporary
// string would be left with a dangling name.
std::optional<GraceMatch> data_line(std::string_view line) {
    // Only the first tab splits the line: 71199, a tab and "Duskmere Plaza" give flag 71199 and
    // that name. Further tabs would stay in the name, and an empty name is accepted.
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    const auto flag = parse_flag(line.substr(0, tab));
    if (!flag) return std::nullopt;
    return GraceMatch{line.substr(tab + 1), *flag};
}

std::vector<GraceMatch> search(std::string_view query, LowerCase lower) {
    std::vector<GraceMatch> out;
    // The query is trimmed and lower-cased once, before the scan, and the row names go through the
    // same function. Whether a letter such as Ö matches its small form therefore depends on the
    // function passed in.
    const std::string q = lower(text::trim(query));
    // Finding an empty string succeeds at position 0 of any name, so without this a blank query
    // would return the whole table.
    if (q.empty()) return out;
    for_each_row([&](const GraceMatch& row) {
        // A hit anywhere in the name counts and an exact name gets no preference. With plain
        // lower-casing, "velkor plaza" finds West Velkor Plaza (76022) and then Velkor Plaza
        // (76098), in table order.
        if (lower(row.name).find(q) != std::string::npos) out.push_back(row);
    });
    return out;
}

LookupResult lookup(std::string_view argument, LowerCase lower) {
    LookupResult result;
    const std::string_view arg = text::trim(argument);
    // A number is compared with flags only, so one that is not in the table gives no matches and
    // does not fall back to names. Text that parse_flag rejects, including a number too large for
    // 32 bits, is searched as a name.
    if (const auto flag = parse_flag(arg)) {
        for_each_row([&](const GraceMatch& row) {
            // The whole flag must be equal: 71199 finds Duskmere Plaza, 7119 finds nothing.
            if (row.flag == *flag) result.matches.push_back(row);
        });
    } else {
        result.matches = search(arg, lower);
    }
    // Set for exactly one match, so a caller can act on it without asking further. Otherwise it
    // stays unset, and the size of matches tells nothing found from an ambiguous query: "velkor
    // plaza" has two hits, while 76098 settles on one.
    if (result.matches.size() == 1) result.unique = result.matches.front();
    return result;
}

std::string console_usage(std::string_view name, std::uint32_t flag, bool set, std::optional<std::uint32_t> warp_target) {
    // The warp target is a number of its own and not the flag, so !warp shows the target while
    // !unlockgrace repeats the flag. Without a target the rest of the line is still useful, and
    // the reason takes the place of the warp command.
    if (warp_target) {
        return fmt::format("{}: flag {} = {}; !unlockgrace {}; !warp {}", name, flag, set, flag, *warp_target);
    }
    return fmt::format("{}: flag {} = {}; !unlockgrace {}; warp unavailable (BonfireWarpParam not ready/no row)", name,
                       flag, set, flag);
}

namespace test_support {

std::string_view table_text() { return kTable; }

// Goes through the same walk as search and lookup, so it returns exactly the rows they can find.
// The # lines and the heading, which table_text still contains, are absent here.
std::vector<GraceMatch> rows() {
    std::vector<GraceMatch> out;
    for_each_row([&](const GraceMatch& row) { out.push_back(row); });
    return out;
}

}  // namespace test_support

}  // namespace ks_logic::grace_names
