// Produces reference results of npm yjs for the native CRDT codec.
// Usage: node yjs_cases.mjs OUT.jsonl [SEED_COUNT]
// Each line is one random concurrent editing session (fixed seed) with the
// updates it produced and what yjs computes from them: merges, diffs, state
// vectors, and documents built by delivering the updates out of order.
import * as Y from 'yjs'
import * as encoding from 'lib0/encoding'
import { writeFileSync } from 'node:fs'

const out = process.argv[2]
const seedCount = Number(process.argv[3] || 60)
if (!out) {
  console.error('usage: node yjs_cases.mjs OUT.jsonl [SEED_COUNT]')
  process.exit(2)
}

const b64 = (u) => Buffer.from(u).toString('base64')

function mulberry32 (a) {
  return function () {
    a |= 0; a = a + 0x6D2B79F5 | 0
    let t = Math.imul(a ^ a >>> 15, 1 | a)
    t = t + Math.imul(t ^ t >>> 7, 61 | t) ^ t
    return ((t ^ t >>> 14) >>> 0) / 4294967296
  }
}

const pool = ['a', 'b', 'c', 'd', 'e', ' ', '\n', 'é', 'ß', '中', '😀', '👍🏽', '𝄞', 'x', 'y', 'z', 'Q']

function session (seed) {
  const r = mulberry32(seed * 7919 + 13)
  const int = (n) => Math.floor(r() * n)
  const pick = (a) => a[int(a.length)]
  const shuffle = (a) => {
    const b = a.slice()
    for (let i = b.length - 1; i > 0; i--) {
      const j = int(i + 1)
      ;[b[i], b[j]] = [b[j], b[i]]
    }
    return b
  }
  const str = (max) => {
    let s = ''
    const n = 1 + int(max)
    for (let i = 0; i < n; i++) s += pick(pool)
    return s
  }
  const anyValue = (depth = 0) => {
    switch (int(depth > 1 ? 8 : 11)) {
      case 0: return int(1000) - 500
      case 1: return r() * 1e6
      case 2: return 0.5
      case 3: return str(6)
      case 4: return true
      case 5: return false
      case 6: return null
      case 7: return 2 ** 40 + int(100)
      case 8: return { k: anyValue(depth + 1), 1: 'one', z: [anyValue(depth + 1)] }
      case 9: return [anyValue(depth + 1), anyValue(depth + 1)]
      default: return new Uint8Array([1, 2, int(255)])
    }
  }

  const clientIds = [seed * 7 + 1, 1000 + seed, 2 ** 33 + seed, 3, 2 ** 31 + 5 * seed]
  const nClients = 2 + int(3)
  const docs = []
  const updates = [] // { from, u }
  for (let i = 0; i < nClients; i++) {
    const d = new Y.Doc()
    d.clientID = clientIds[i]
    d.on('update', (u, origin, doc, tr) => { if (tr.local) updates.push({ from: i, u }) })
    docs.push(d)
  }
  const delivered = docs.map(() => new Set())

  const textEdit = (t) => {
    const len = t.length
    if (len > 0 && r() < 0.35) {
      const at = int(len)
      t.delete(at, 1 + int(Math.min(6, len - at)))
    } else {
      t.insert(int(len + 1), str(8))
    }
  }

  const steps = 30 + int(90)
  for (let s = 0; s < steps; s++) {
    const i = int(nClients)
    const d = docs[i]
    const t = d.getText('content')
    const x = r()
    if (x < 0.55) {
      textEdit(t)
    } else if (x < 0.62) {
      d.transact(() => { for (let k = 1 + int(4); k > 0; k--) textEdit(t) })
    } else if (x < 0.75) {
      // deliver a random subset of the others' updates, in random order
      const pending = updates.map((e, k) => ({ e, k })).filter(({ e, k }) => e.from !== i && !delivered[i].has(k))
      for (const { e, k } of shuffle(pending).slice(0, 1 + int(pending.length))) {
        Y.applyUpdate(d, e.u, 'remote')
        delivered[i].add(k)
      }
    } else if (x < 0.78 && t.length > 1) {
      const at = int(t.length - 1)
      t.format(at, 1 + int(3), { bold: r() < 0.7 ? true : null })
    } else if (x < 0.80) {
      t.insertEmbed(int(t.length + 1), { image: 'p' + int(9) })
    } else if (x < 0.85) {
      d.getMap('meta').set('k' + int(4), anyValue())
    } else if (x < 0.88) {
      const m = d.getMap('meta')
      const kind = int(4)
      const v = kind === 0 ? new Y.Text('n' + str(3)) : kind === 1 ? Y.Array.from([1, 'a']) : kind === 2 ? new Y.Map() : new Y.XmlElement('p')
      m.set('n' + int(3), v)
      if (kind === 2) v.set('inner', str(3))
    } else if (x < 0.90) {
      d.getMap('meta').delete('n' + int(3))
    } else if (x < 0.93) {
      const a = d.getArray('list')
      const vals = []
      for (let k = 1 + int(3); k > 0; k--) vals.push(anyValue())
      a.insert(int(a.length + 1), vals)
    } else if (x < 0.95) {
      const a = d.getArray('list')
      if (a.length > 0) a.delete(int(a.length), 1)
    } else if (x < 0.97) {
      const n = d.getMap('meta').get('n' + int(3))
      if (n instanceof Y.Text) n.insert(0, str(3))
      else if (n instanceof Y.Array) n.push([int(9)])
    } else if (x < 0.98) {
      d.getMap('meta').set('sub', new Y.Doc({ guid: 'sub-' + seed + '-' + s }))
    } else {
      const frag = d.getXmlFragment('xml')
      const el = new Y.XmlElement('h' + (1 + int(3)))
      frag.insert(0, [el, new Y.XmlText('t')])
    }
  }

  const all = updates.map(e => e.u)
  const checks = []
  const mergeCheck = (inputs) => {
    const res = Y.mergeUpdates(inputs)
    checks.push({ kind: 'merge', in: inputs.map(b64), out: b64(res) })
    return res
  }
  const svCheck = (u) => {
    const res = Y.encodeStateVectorFromUpdate(u)
    checks.push({ kind: 'sv', in: b64(u), out: b64(res) })
    return res
  }
  const diffCheck = (u, sv) => {
    checks.push({ kind: 'diff', in: b64(u), sv: b64(sv), out: b64(Y.diffUpdate(u, sv)) })
  }

  const merged = mergeCheck(shuffle(all))
  svCheck(merged)
  const partials = []
  for (let k = 0; k < 4 && all.length > 1; k++) {
    const subset = shuffle(all).slice(0, 2 + int(Math.min(5, all.length - 1)))
    const p = mergeCheck(subset)
    partials.push(p)
    svCheck(p)
  }
  if (partials.length > 1) mergeCheck(partials)
  for (const u of shuffle(all).slice(0, 3)) svCheck(u)
  for (const d of docs) diffCheck(merged, Y.encodeStateVector(d))
  for (const p of partials) {
    diffCheck(p, Y.encodeStateVector(pick(docs)))
    diffCheck(merged, Y.encodeStateVectorFromUpdate(p))
  }

  // a fresh document fed out of order, with parts held back and delivered later
  const gc = seed % 5 !== 0
  const target = new Y.Doc({ gc })
  target.clientID = 424242
  let order = shuffle(all)
  const late = order.filter(() => r() < 0.2)
  order = order.filter(u => !late.includes(u)).concat(late)
  const steps2 = []
  for (let k = 0; k < order.length; k++) {
    Y.applyUpdate(target, order[k])
    const step = { update: b64(order[k]) }
    if (k === order.length - 1 || r() < 0.2) {
      const sv = Y.encodeStateVector(pick(docs))
      step.state = b64(Y.encodeStateAsUpdate(target))
      step.sv = b64(Y.encodeStateVector(target))
      step.text = target.getText('content').toString()
      step.diffSv = b64(sv)
      step.diff = b64(Y.encodeStateAsUpdate(target, sv))
    }
    steps2.push(step)
  }
  checks.push({ kind: 'apply', gc, steps: steps2 })

  for (const d of docs) {
    const st = Y.encodeStateAsUpdate(d)
    const fresh = new Y.Doc()
    Y.applyUpdate(fresh, st)
    checks.push({
      kind: 'apply',
      gc: true,
      steps: [{ update: b64(st), state: b64(Y.encodeStateAsUpdate(fresh)), sv: b64(Y.encodeStateVector(fresh)), text: fresh.getText('content').toString(), diffSv: b64(new Uint8Array([0])), diff: b64(Y.encodeStateAsUpdate(fresh)) }]
    })
  }
  return { seed, checks }
}

// Hand-made updates with every content kind, including the legacy JSON
// content that current yjs no longer writes but still reads.
function handMade () {
  const checks = []
  const d = new Y.Doc()
  d.clientID = 77
  const t = d.getText('content')
  t.insert(0, 'héllo 😀 world')
  t.format(0, 5, { bold: true, color: '#f00' })
  t.insertEmbed(3, { image: 'x.png', n: [1, 2.5] })
  t.delete(8, 2)
  const a = d.getArray('arr')
  a.insert(0, [1, -1, 2 ** 31, 2 ** 53 - 1, 0.1, 0.5, -0.0, 1e300, 'str', '', true, false, null, { a: { b: [1, { c: null }] }, 2: 'x' }, [[], {}]])
  a.insert(1, [new Uint8Array([0, 255, 7])])
  a.insert(0, [new Y.Array(), new Y.Map(), new Y.Text('inner'), new Y.XmlElement('div'), new Y.XmlFragment(), new Y.XmlHook('hook'), new Y.XmlText('xt')])
  a.insert(0, [new Y.Doc({ guid: 'g-1', meta: { m: 1 }, autoLoad: true }), new Y.Doc({ guid: 'g-2', gc: false })])
  const m = d.getMap('m')
  m.set('u', undefined)
  m.set('x', 1)
  m.set('x', 'two')
  m.set('y', new Y.Text('yy'))
  m.delete('y')
  const full = Y.encodeStateAsUpdate(d)

  // legacy JSON content, GC and skip structs written by hand with lib0
  const e = encoding.createEncoder()
  encoding.writeVarUint(e, 2) // two client sections
  encoding.writeVarUint(e, 4) // structs of client 9
  encoding.writeVarUint(e, 9)
  encoding.writeVarUint(e, 0)
  encoding.writeUint8(e, 2) // JSON, parent by name
  encoding.writeVarUint(e, 1)
  encoding.writeVarString(e, 'legacy')
  encoding.writeVarUint(e, 3)
  encoding.writeVarString(e, '{"a":1}')
  encoding.writeVarString(e, 'undefined')
  encoding.writeVarString(e, '[1,"x"]')
  encoding.writeUint8(e, 0) // GC of length 2
  encoding.writeVarUint(e, 2)
  encoding.writeUint8(e, 1 | 128) // deleted content after the JSON
  encoding.writeVarUint(e, 9)
  encoding.writeVarUint(e, 2)
  encoding.writeVarUint(e, 4)
  encoding.writeUint8(e, 8 | 128) // bigint values, which the array API cannot insert
  encoding.writeVarUint(e, 9)
  encoding.writeVarUint(e, 6)
  encoding.writeVarUint(e, 2)
  encoding.writeAny(e, 10n)
  encoding.writeAny(e, -3n)
  encoding.writeVarUint(e, 2) // structs of client 5, starting at 3 (skip)
  encoding.writeVarUint(e, 5)
  encoding.writeVarUint(e, 0)
  encoding.writeUint8(e, 10)
  encoding.writeVarUint(e, 3)
  encoding.writeUint8(e, 4) // string, parent by name
  encoding.writeVarUint(e, 1)
  encoding.writeVarString(e, 'content')
  encoding.writeVarString(e, 'late')
  encoding.writeVarUint(e, 1) // delete set
  encoding.writeVarUint(e, 9)
  encoding.writeVarUint(e, 1)
  encoding.writeVarUint(e, 1)
  encoding.writeVarUint(e, 1)
  const legacy = encoding.toUint8Array(e)

  for (const u of [full, legacy]) {
    checks.push({ kind: 'merge', in: [b64(u), b64(new Uint8Array([0, 0]))], out: b64(Y.mergeUpdates([u, new Uint8Array([0, 0])])) })
    checks.push({ kind: 'sv', in: b64(u), out: b64(Y.encodeStateVectorFromUpdate(u)) })
    checks.push({ kind: 'diff', in: b64(u), sv: b64(new Uint8Array([1, 77, 5])), out: b64(Y.diffUpdate(u, new Uint8Array([1, 77, 5]))) })
    const f = new Y.Doc()
    Y.applyUpdate(f, u)
    checks.push({ kind: 'apply', gc: true, steps: [{ update: b64(u), state: b64(Y.encodeStateAsUpdate(f)), sv: b64(Y.encodeStateVector(f)), text: f.getText('content').toString(), diffSv: b64(new Uint8Array([1, 77, 5])), diff: b64(Y.encodeStateAsUpdate(f, new Uint8Array([1, 77, 5]))) }] })
  }
  // the full state must come back unchanged from a fresh document
  checks.push({ kind: 'roundtrip', in: b64(full) })
  return { seed: 0, checks }
}

const lines = [JSON.stringify(handMade())]
for (let s = 1; s <= seedCount; s++) lines.push(JSON.stringify(session(s)))
writeFileSync(out, lines.join('\n') + '\n')
console.log(`wrote ${lines.length} sessions to ${out}`)
