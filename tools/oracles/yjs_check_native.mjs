// Checks sessions edited by the native codec (written by quorel_crdt_oracle_check):
// yjs must read every native update, reach the same text, and encode the same state.
// Usage: node yjs_check_native.mjs NATIVE.jsonl
import * as Y from 'yjs'
import { readFileSync } from 'node:fs'

const file = process.argv[2]
if (!file) {
  console.error('usage: node yjs_check_native.mjs NATIVE.jsonl')
  process.exit(2)
}
let passed = 0
let failed = 0
for (const line of readFileSync(file, 'utf8').split('\n')) {
  if (!line) continue
  const c = JSON.parse(line)
  const doc = new Y.Doc()
  doc.clientID = 424242
  try {
    for (const u of c.updates) Y.applyUpdate(doc, Buffer.from(u, 'base64'))
    const text = doc.getText('content').toString()
    const state = Buffer.from(Y.encodeStateAsUpdate(doc)).toString('base64')
    if (text !== c.text) {
      failed++
      console.error(`FAIL native seed ${c.seed}: text differs\n  yjs:    ${JSON.stringify(text)}\n  native: ${JSON.stringify(c.text)}`)
    } else passed++
    if (state !== c.state) {
      failed++
      console.error(`FAIL native seed ${c.seed}: encoded state differs`)
    } else passed++
  } catch (e) {
    failed++
    console.error(`FAIL native seed ${c.seed}: ${e.message}`)
  }
}
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed === 0 && passed > 0 ? 0 : 1)
