// ETS files made for the page's import tests: project archives built with zip.js (protected with
// the derived password of a schema-21 project or the typed password of a schema-20 one,
// unprotected), an XML export and CSV exports. Every builder returns {name, buffer}.
import { pbkdf2Sync } from "node:crypto";
import { createRequire } from "node:module";
import { join } from "node:path";

import { ROOT } from "../support/web/harness.mjs";

const require = createRequire(join(ROOT, "web", "package.json"));
const zip = require("@zip.js/zip.js");
zip.configure({ useWebWorkers: false });

// The ZIP password of a protected ETS 6 project, computed by node's own PBKDF2.
export const ets6PasswordNode = (pw) => pbkdf2Sync(Buffer.from(pw, "utf16le"), "21.project.ets.knx.org", 65536, 32, "sha256").toString("base64");

const master = (schema) => `<?xml version="1.0" encoding="utf-8"?>\n<KNX xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns="http://knx.org/xml/project/${schema}" CreatedBy="test"><MasterData/></KNX>`;

// Project data with numeric addresses: "Außen" › "Licht" and an unnamed range around one more.
export const projectXml = (schema, extra = "") => `<?xml version="1.0" encoding="utf-8"?>
<KNX xmlns="http://knx.org/xml/project/${schema}"><Project Id="P-0001"><Installations><Installation Name=""><GroupAddresses><GroupRanges>
<GroupRange Name="Außen" RangeStart="2048" RangeEnd="4095">
  <GroupRange Name="Licht" RangeStart="2304" RangeEnd="2559">
    <GroupAddress Id="P-0001-0_GA-1" Address="2304" Name="Licht Terrasse" DatapointType="DPST-1-1"/>
    <GroupAddress Id="P-0001-0_GA-2" Address="2305" Name="Leistung PV" DatapointType="DPST-14-56"/>
  </GroupRange>
  <GroupRange RangeStart="2560" RangeEnd="2815"><GroupAddress Id="P-0001-0_GA-3" Address="2560" Name="Ohne Bereichsname" DPTs="DPT-9"/></GroupRange>
</GroupRange>${extra}
</GroupRanges></GroupAddresses></Installation></Installations></Project></KNX>`;

// Project data of n numeric addresses in nested ranges: 8 main groups of 8 middle groups each.
export const manyXml = (n) => {
  const per = Math.ceil(n / 64);
  let body = "";
  let k = 0;
  for (let main = 0; main < 8 && k < n; main++) {
    body += `<GroupRange Name="Hauptgruppe ${main}">`;
    for (let mid = 0; mid < 8 && k < n; mid++) {
      body += `<GroupRange Name="Mittelgruppe ${main}/${mid}">`;
      for (let sub = 0; sub < per && k < n; sub++, k++) body += `<GroupAddress Id="GA-${k}" Address="${(main << 11) | (mid << 8) | sub}" Name="Adresse ${k}" DatapointType="DPST-9-1"/>`;
      body += "</GroupRange>";
    }
    body += "</GroupRange>";
  }
  return `<?xml version="1.0" encoding="utf-8"?>\n<KNX xmlns="http://knx.org/xml/project/21"><Project Id="P-0001"><Installations><Installation><GroupAddresses><GroupRanges>${body}</GroupRanges></GroupAddresses></Installation></Installations></Project></KNX>`;
};

const archive = async (files) => {
  const w = new zip.ZipWriter(new zip.Uint8ArrayWriter());
  for (const [name, data, opts] of files) await w.add(name, typeof data === "string" ? new zip.TextReader(data) : new zip.Uint8ArrayReader(data), opts || {});
  return Buffer.from(await w.close());
};

// A protected project: the inner P-0001.zip holds 0.xml encrypted with the password given.
const protectedProject = async (schema, password, zipCrypto, xml = projectXml(schema)) => {
  const inner = await archive([["0.xml", xml, { password, zipCrypto, encryptionStrength: 3 }]]);
  return archive([["knx_master.xml", master(schema)], ["P-0001.zip", inner]]);
};

// The same n addresses as a protected schema-21 project ("geheim"), an unprotected one and a CSV.
export const many = async (n) => {
  const xml = manyXml(n);
  const csv = ["Group name;Address;DatapointType"];
  for (const m of xml.matchAll(/Address="(\d+)" Name="([^"]*)"/g)) {
    const a = Number(m[1]);
    csv.push(`"${m[2]}";"${(a >> 11) & 31}/${(a >> 8) & 7}/${a & 255}";"DPST-9-1"`);
  }
  return {
    protected: { name: "Gross.knxproj", buffer: await protectedProject(21, ets6PasswordNode("geheim"), false, xml) },
    open: { name: "Gross-offen.knxproj", buffer: await archive([["knx_master.xml", master(21)], ["P-0001/0.xml", xml]]) },
    csv: { name: "Gross.csv", buffer: Buffer.from(csv.join("\r\n")) },
  };
};

export const fixtures = {
  // schema 21, WinZip AES under the password derived from "geheim"
  ets6: async (name = "Haus Berger.knxproj") => ({ name, buffer: await protectedProject(21, ets6PasswordNode("geheim"), false) }),
  // schema 20, ZipCrypto under the typed password
  ets5: async () => ({ name: "Altbau.knxproj", buffer: await protectedProject(20, "geheim", true) }),
  open: async (name = "Offen.knxproj") => ({ name, buffer: await archive([["knx_master.xml", master(21)], ["P-0001/0.xml", projectXml(21)]]) }),
  notZip: async () => ({ name: "kaputt.knxproj", buffer: Buffer.from("das ist kein ZIP") }),
  xml: async () => ({ name: "Export.xml", buffer: Buffer.from(`<?xml version="1.0" encoding="utf-8"?>
<GroupRange Name="Haus" xmlns="http://knx.org/xml/ga-export/01"><GroupRange Name="Energie">
<GroupAddress Name="Speicher SoC" Address="3/0/1" DPTs="DPST-5-1"/><GroupAddress Name="Ohne Adresse"/>
</GroupRange></GroupRange>`) }),
  badXml: async () => ({ name: "Export.xml", buffer: Buffer.from("<GroupRange><GroupAddress></GroupRange>") }),
  csvSemicolon: async () => ({ name: "Adressen.csv", buffer: Buffer.from('\uFEFF"Group name";"Address";"Central";"Description";"DatapointType"\r\n"Licht; Küche ""Insel""";"1/2/3";"";"";"DPST-1-1"\r\n"Zwei Ebenen";"1/2";"";"";""\r\n\r\n"Ohne Typ";"1/2/4";"";"";""\r\n') }),
  csvComma: async () => ({ name: "Adressen.csv", buffer: Buffer.from('Name,Address,DPT\nZähler,4/0/1,DPT-13\n') }),
  csvNoAddress: async () => ({ name: "Adressen.csv", buffer: Buffer.from("Name;DPT\nx;1.001\n") }),
  csvEmpty: async () => ({ name: "Leer.csv", buffer: Buffer.from("") }),
  csvMarkup: async () => ({ name: "<b>Projekt</b>.csv", buffer: Buffer.from('Name;Address\n"<img src=x onerror=""window.__xss=1"">";5/5/5\n') }),
};
