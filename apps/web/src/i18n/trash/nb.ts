// Norske tekster for papirkurven.
import type { trashEn } from "./en";

type Texts<T> = { [K in keyof T]: T[K] extends string ? string : Texts<T[K]> };

export const trashNb: Texts<typeof trashEn> = {
  trash: {
    title: "Papirkurv",
    count_one: "{{count}} objekt",
    count_other: "{{count}} objekter",
    empty: "Papirkurven er tom",
    retention: "Slettede objekter beholdes i 30 dager og fjernes deretter automatisk.",
    daysLeft_one: "Slettes om {{count}} dag",
    daysLeft_other: "Slettes om {{count}} dager",
    restore: "Gjenopprett",
    deleteForever: "Slett permanent",
    emptyTrash: "Tøm papirkurven",
    confirmTitle: "Tømme papirkurven?",
    confirmBody_one: "Dette sletter {{count}} objekt permanent og kan ikke angres.",
    confirmBody_other: "Dette sletter {{count}} objekter permanent og kan ikke angres.",
    cancel: "Avbryt",
    deleting: "Sletter…",
    custom: "Egendefinert",
    untitled: "Uten tittel",
    loadFailed: "Papirkurven kunne ikke leses. Prøv igjen.",
    retry: "Prøv igjen",
    actionFailed: "Det gikk ikke: {{error}}",
    someFailed_one: "{{count}} objekt kunne ikke slettes og ligger fortsatt i papirkurven.",
    someFailed_other: "{{count}} objekter kunne ikke slettes og ligger fortsatt i papirkurven.",
  },
};
