// Norske tekster for taggene.
import type { tagsEn } from "./en";

type Texts<T> = { [K in keyof T]: T[K] extends string ? string : Texts<T[K]> };

export const tagsNb: Texts<typeof tagsEn> = {
  tags: {
    title: "Tagger",
    intro_one: "Bla gjennom {{count}} tagg i arbeidsområdet.",
    intro_other: "Bla gjennom {{count}} tagger i arbeidsområdet.",
    none: "Ingen tagger ennå. Legg til tagger fra en side.",
    objects_one: "{{count}} objekt",
    objects_other: "{{count}} objekter",
    tagIntro_one: "Bla gjennom {{count}} tagget objekt knyttet til #{{tag}}.",
    tagIntro_other: "Bla gjennom {{count}} taggede objekter knyttet til #{{tag}}.",
    allTags: "Alle tagger",
    view: "Visning",
    list: "Liste",
    gallery: "Galleri",
    sort: "Sorter",
    sortLabel: "Sortering: {{choice}}",
    keys: {
      title: "Tittel",
      created_at: "Opprettet",
      updated_at: "Oppdatert",
      type: "Type",
    },
    asc: "{{key}}, stigende",
    desc: "{{key}}, synkende",
    untitled: "Uten tittel",
    updated: "Oppdatert: {{when}}",
    open: "Åpne objekt",
    noObjects: "Ingen objekter med denne taggen ennå.",
    custom: "Egendefinert",
    loadFailed: "Taggene kunne ikke leses.",
    retry: "Prøv igjen",
  },
};
