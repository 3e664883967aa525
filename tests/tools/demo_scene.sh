#!/usr/bin/env bash
# Lays out the demo's scene in SCENE (made afresh): a copy of BUILD's bundle
# with the fake phone tools and device library, two fake phones, a local App
# Store with anna@example.com signed in, and a fake installer. Needs node for
# the icons. Writes
# SCENE/env (the environment the program needs, a NAME=value a line) and
# SCENE/lookup-absent (the App Store IDs the lookup stand-in must not find).
# Used by scripts/demo and by the window test that walks the same scene.
#   demo_scene.sh BUILD SCENE
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: demo_scene.sh BUILD SCENE" >&2; exit 64; }
cd "$(dirname "$0")/../.."
build=$1
demo=$2
case "$demo" in /*) ;; *) demo=$PWD/$demo ;; esac
rm -rf "$demo"
mkdir -p "$demo"/{data,cache,config,phones,apps,installer,store}

# The bundle with the fake phone tools and the fake device library in its tools.
cp -a "$build/Zembra.app" "$demo/Zembra.app"
bin=$demo/Zembra.app/tools/x86_64/bin
lib=$demo/Zembra.app/tools/x86_64/lib
for tool in idevice_id ideviceinfo idevicescreenshot; do install -m 0755 "tests/fakes/devices/$tool" "$bin/$tool"; done
install -m 0755 tests/fakes/install/ideviceinstaller "$bin/ideviceinstaller"
install -m 0644 "$build/tests/fakes/devices/libfake_imobiledevice.so" "$lib/libimobiledevice-1.0.so.6"
install -m 0644 "$build/tests/fakes/devices/libfake_imobiledevice.so" "$lib/libplist-2.0.so.3"
chmod 0755 "$demo/Zembra.app" "$demo/Zembra.app/tools" "$demo/Zembra.app/tools/x86_64" "$bin" "$lib"

old=00008030-00AA11BB22CC33DD
new=00008140-00EE44FF55AA66BB
printf '%s\n%s\n' "$old" "$new" > "$demo/ids"
phone() { # name, product type, iOS version
  printf '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>DeviceName</key><string>%s</string>' "$1"
  printf '<key>ProductType</key><string>%s</string><key>ProductVersion</key><string>%s</string></dict></plist>\n' "$2" "$3"
}
phone "Старый iPhone" iPhone14,5 17.5.1 > "$demo/phones/$old.plist"
phone "Новый iPhone" iPhone18,3 26.1 > "$demo/phones/$new.plist"

# The old phone's applications: id | bundle id | name | how: "" installed,
# "off" offloaded, "bank" bought under the second Apple ID. The new phone, set
# up from a backup, has two of them installed and eight waiting as placeholders
# (more placeholders than the old phone: it is the one that receives).
apps=(
  "600001|ru.demo.bank|Банк|"          "600002|ru.demo.maps|Карты|"        "600003|ru.demo.taxi|Такси|"
  "600004|ru.demo.mail|Почта|"         "600005|ru.demo.weather|Погода|"    "600006|ru.demo.music|Музыка|off"
  "600007|ru.demo.news|Новости|"       "600008|ru.demo.notes|Заметки|"     "600009|ru.demo.photo|Фоторедактор|"
  "600010|ru.demo.diary|Дневник|off"   "600011|ru.demo.chess|Шахматы|"     "600012|ru.demo.cinema|Кинотеатр|"
  "600013|ru.demo.food|Доставка еды|"  "600014|ru.demo.pharmacy|Аптека|bank" "600015|ru.demo.metro|Метро|"
  "600016|ru.demo.tickets|Билеты|off"  "600017|ru.demo.translate|Переводчик|" "600018|ru.demo.recipes|Рецепты|"
  "600019|ru.demo.fitness|Фитнес|"     "600020|ru.demo.calm|Медитация|"    "600021|ru.demo.books|Книги|"
  "600022|ru.demo.podcasts|Подкасты|"  "600023|ru.demo.radio|Радио|"      "600024|ru.demo.scanner|Сканер документов|bank"
  "600025|ru.demo.calendar|Календарь|" "600026|ru.demo.wallet|Кошелёк|"   "600027|ru.demo.gov|Госуслуги|"
  "600028|ru.demo.market|Маркет|"      "600029|ru.demo.carshare|Каршеринг|" "600030|ru.demo.trains|Электрички|"
  "600031|ru.demo.dict|Словарь|bank"   "600032|ru.demo.puzzles|Головоломки|"
)
new_installed="ru.demo.maps ru.demo.weather"
new_placeholders="ru.demo.taxi ru.demo.metro ru.demo.books ru.demo.podcasts ru.demo.news ru.demo.radio ru.demo.calendar ru.demo.fitness"
gone=600003,600015,600021,600029  # no longer in the App Store
entry() { # id, bundle id, name, extra keys, buyer e-mail, buyer dsid
  printf '<key>%s</key><dict><key>CFBundleIdentifier</key><string>%s</string>' "$2" "$2"
  printf '<key>CFBundleDisplayName</key><string>%s</string><key>CFBundleShortVersionString</key><string>2.%s</string>' "$3" "${1: -1}"
  printf '<key>ApplicationType</key><string>User</string>%s' "$4"
  printf '<key>SignerIdentity</key><string>Apple iPhone OS Application Signing</string><key>iTunesMetadata</key><dict>'
  printf '<key>itemId</key><integer>%s</integer><key>DSPersonID</key><integer>%s</integer><key>AppleID</key><string>%s</string>' "$1" "$6" "$5"
  printf '<key>bundleShortVersionString</key><string>2.%s</string>' "${1: -1}"
  printf '<key>softwareVersionExternalIdentifier</key><integer>9%s</integer></dict></dict>\n' "$1"
}
plist_head='<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>'
store_apps=""
{
  echo "$plist_head"
  for a in "${apps[@]}"; do
    IFS='|' read -r id bundle name where <<< "$a"
    extra="" email=anna@example.com dsid=1234567
    [ "$where" = off ] && extra='<key>IsDemotedApp</key><true/>'
    [ "$where" = bank ] && email=bank.service@example.com dsid=7654321
    entry "$id" "$bundle" "$name" "$extra" "$email" "$dsid"
    licence=""
    [ "$where" = bank ] && licence=', "licensed": ["bank.service@example.com"]'
    store_apps+="$(printf '{"id": "%s", "bundleId": "%s", "name": "%s", "fillBytes": 2000000, "delayMs": 40%s,\n "versions": [{"externalId": "9%s", "version": "2.%s"}]},\n' \
      "$id" "$bundle" "$name" "$licence" "$id" "${id: -1}")"
  done
  echo '</dict></plist>'
} > "$demo/apps/$old.xml"
{
  echo "$plist_head"
  for a in "${apps[@]}"; do
    IFS='|' read -r id bundle name _ <<< "$a"
    case " $new_installed " in *" $bundle "*) entry "$id" "$bundle" "$name" "" anna@example.com 1234567 ;; esac
    case " $new_placeholders " in *" $bundle "*) entry "$id" "$bundle" "$name" '<key>IsPlaceholder</key><true/>' anna@example.com 1234567 ;; esac
  done
  echo '</dict></plist>'
} > "$demo/apps/$new.xml"

# Every application's icon: a rounded square of its own colour with a lighter band.
mkdir -p "$demo/icons"
node - "$demo/icons" "${apps[@]}" <<'JS'
const fs = require("fs"), zlib = require("zlib");
const [dir, ...apps] = process.argv.slice(2);
const crcTable = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
const crc = (buf) => { let c = 0xffffffff; for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
const chunk = (type, data) => {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type), data]);
  const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(body));
  return Buffer.concat([len, body, sum]);
};
const hsl = (h, s, l) => {
  const a = s * Math.min(l, 1 - l), f = (n) => { const k = (n + h / 30) % 12; return Math.round(255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1)))); };
  return [f(0), f(8), f(4)];
};
const size = 120;
apps.forEach((line, i) => {
  const bundle = line.split("|")[1];
  const hue = (i * 47) % 360, base = hsl(hue, 0.7, 0.5), band = hsl(hue, 0.75, 0.72);
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      const r = 26, cx = Math.min(Math.max(x, r), size - 1 - r), cy = Math.min(Math.max(y, r), size - 1 - r);
      const out = (x - cx) ** 2 + (y - cy) ** 2 > r * r;
      const c = y > 44 && y < 76 ? band : base;
      row.set(out ? [0, 0, 0, 0] : [...c, 255], 1 + x * 4);
    }
    rows.push(row);
  }
  const head = Buffer.alloc(13); head.writeUInt32BE(size, 0); head.writeUInt32BE(size, 4); head.set([8, 6, 0, 0, 0], 8);
  const png = Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", head),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))), chunk("IEND", Buffer.alloc(0))]);
  fs.writeFileSync(`${dir}/${bundle}.png`, png);
});
JS

# The local App Store: both Apple IDs, the phones' applications and the twelve of
# the server's catalog (com.example.appN, App Store ID 100N), every one
# available to anna@example.com but the second, bought by someone else.
catalog_apps=""
for i in $(seq 0 11); do
  licence=""
  [ "$i" = 1 ] && licence=', "licensed": ["someone@example.com"]'
  [ -n "$catalog_apps" ] && catalog_apps+=$',\n'
  catalog_apps+="  {\"id\": \"100$i\", \"bundleId\": \"com.example.app$i\", \"name\": \"Приложение $i\"$licence,"
  catalog_apps+=" \"versions\": [{\"externalId\": \"1\", \"version\": \"1.$((i % 10))\"}]}"
done
cat > "$demo/store/store.json" <<JSON
{"accounts": [
  {"email": "anna@example.com", "password": "secret", "code": "123456", "dsid": "1234567", "storefront": "143469-16,32", "name": "Anna"},
  {"email": "bank.service@example.com", "password": "secret2", "dsid": "7654321", "storefront": "143469-16,32", "name": "Bank"}],
 "apps": [
$store_apps
$catalog_apps]}
JSON

# The fake installer finds each application absent before and present after its
# installation, and the new phone keeps what was installed on it.
for _ in $(seq 200); do printf 'absent\npresent\n'; done > "$demo/installer/list"
echo "$demo/apps" > "$demo/installer/apps_dir"

export ZEMBRA_IPATOOL_STORE=$demo/store XDG_CACHE_HOME=$demo/cache
"$bin/ipatool" prepare >/dev/null
printf 'anna@example.com\nsecret\n123456\n' | "$bin/ipatool" auth login >/dev/null

echo "$gone" > "$demo/lookup-absent"
cat > "$demo/env" <<ENV
XDG_DATA_HOME=$demo/data
XDG_CACHE_HOME=$demo/cache
XDG_CONFIG_HOME=$demo/config
ZEMBRA_IPATOOL_STORE=$demo/store
TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:9/update.json
TAMRISK_FAKE_INSTALL=$demo/installer
FAKE_IDEVICE_ID_FILE=$demo/ids
FAKE_DEVICES_DIR=$demo/phones
FAKE_IMD_DEVICES=*
FAKE_IMD_RESULT_DIR=$demo/apps
FAKE_IMD_ICONS_DIR=$demo/icons
ENV
