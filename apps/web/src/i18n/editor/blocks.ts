// Texts of the editor's block views (pickers, includes, queries, tasks, uploads, embeds).
export const editorBlocksEn = {
  editorBlocks: {
    locale: "en-GB",
    missing: "Not found",
    updated: "Updated {{date}}",
    count_one: "{{count}} object",
    count_other: "{{count}} objects",
    picker: {
      placeholder: "Search objects…",
      empty: "No matching objects",
      none: "Nothing chosen yet",
    },
    include: {
      self: "This live include points back to itself",
      tooDeep: "Too many nested live includes",
      empty: "Choose an object to include",
      emptyBody: "This object has no content yet",
      unreadable: "This content cannot be shown",
    },
    page: {
      sharedBy: "Shared by {{name}}",
      showProperties: "Show properties",
    },
    canvas: {
      preview: "Canvas preview",
    },
    database: {
      inline: "An inline database of this page",
    },
    toc: {
      empty: "Add headings to see them listed here",
      untitledHeading: "Untitled heading",
    },
    spoiler: {
      reveal: "Hidden text – select to reveal",
      edit: "Hidden text",
      empty: "Hidden text",
    },
    query: {
      view: "View",
      modes: {
        list: "List",
        table: "Table",
        gallery: "Gallery",
        map: "Map",
      },
      typeFilter: "Type",
      allTypes: "All types",
      titleSearch: "Title contains…",
      limit: "Most results",
      title: "Title",
      type: "Type",
      created: "Created",
      updated: "Updated",
      noResults: "No objects match this query",
      noWorkspace: "Open a workspace to run this query",
      mapLater: "Objects with a location (the map shows them as a list for now)",
      failed: "The query could not be run",
    },
    route: {
      title: "Route title",
      empty: "No stops yet",
      add: "Add a site as a stop…",
      remove: "Remove stop",
      status: {
        planned: "Planned",
        visited: "Visited",
        skipped: "Skipped",
      },
    },
    task: {
      title: "Task title",
      due: "Due date",
      open: "Open task",
      missing: "This task no longer exists",
      creating: "Creating task…",
      createFailed: "The task could not be created",
      newTask: "New task",
      pick: "Search tasks, or type a title for a new one…",
      create: "Create task “{{title}}”",
    },
    mindMap: {
      idea: "Idea",
      label: "Idea text",
      addChild: "Add idea",
      remove: "Remove idea",
    },
    blockRef: {
      notFound: "(reference not found)",
    },
    embed: {
      youtubeAddress: "Paste a YouTube address and press Enter",
      address: "Paste an address and press Enter",
      notTrusted: "Not a trusted site: shown as a link",
    },
    upload: {
      chooseImage: "Choose an image",
      chooseFile: "Choose a file",
      drop: "or drop it here",
      saving: "Saving…",
      tooLarge: "File is too large (max {{maxSize}}).",
    },
    columns: {
      add: "Add column",
      remove: "Remove last column",
      resize: "Resize columns",
    },
    zoom: {
      exit: "Show the whole page",
    },
    mention: {
      label: "Mention",
    },
    slash: {
      linkedTask: "Task (linked)",
      linkedTaskHint: "An existing task, or a new one",
    },
  },
};

export const editorBlocksNb: typeof editorBlocksEn = {
  editorBlocks: {
    locale: "nb-NO",
    missing: "Ikke funnet",
    updated: "Oppdatert {{date}}",
    count_one: "{{count}} objekt",
    count_other: "{{count}} objekter",
    picker: {
      placeholder: "Søk etter objekter …",
      empty: "Ingen treff",
      none: "Ingenting valgt ennå",
    },
    include: {
      self: "Denne levende inkluderingen peker tilbake på seg selv",
      tooDeep: "For mange nestede levende inkluderinger",
      empty: "Velg et objekt å inkludere",
      emptyBody: "Dette objektet har ikke noe innhold ennå",
      unreadable: "Dette innholdet kan ikke vises",
    },
    page: {
      sharedBy: "Delt av {{name}}",
      showProperties: "Vis egenskaper",
    },
    canvas: {
      preview: "Forhåndsvisning av lerret",
    },
    database: {
      inline: "En innebygd database på denne siden",
    },
    toc: {
      empty: "Legg til overskrifter for å se dem her",
      untitledHeading: "Overskrift uten tittel",
    },
    spoiler: {
      reveal: "Skjult tekst – velg for å vise",
      edit: "Skjult tekst",
      empty: "Skjult tekst",
    },
    query: {
      view: "Visning",
      modes: {
        list: "Liste",
        table: "Tabell",
        gallery: "Galleri",
        map: "Kart",
      },
      typeFilter: "Type",
      allTypes: "Alle typer",
      titleSearch: "Tittel inneholder …",
      limit: "Flest treff",
      title: "Tittel",
      type: "Type",
      created: "Opprettet",
      updated: "Oppdatert",
      noResults: "Ingen objekter passer til spørringen",
      noWorkspace: "Åpne et arbeidsområde for å kjøre spørringen",
      mapLater: "Objekter med sted (kartet viser dem som liste inntil videre)",
      failed: "Spørringen kunne ikke kjøres",
    },
    route: {
      title: "Rutens tittel",
      empty: "Ingen stopp ennå",
      add: "Legg til et sted som stopp …",
      remove: "Fjern stopp",
      status: {
        planned: "Planlagt",
        visited: "Besøkt",
        skipped: "Hoppet over",
      },
    },
    task: {
      title: "Oppgavens tittel",
      due: "Frist",
      open: "Åpne oppgaven",
      missing: "Denne oppgaven finnes ikke lenger",
      creating: "Oppretter oppgave …",
      createFailed: "Oppgaven kunne ikke opprettes",
      newTask: "Ny oppgave",
      pick: "Søk i oppgaver, eller skriv en tittel for en ny …",
      create: "Opprett oppgaven «{{title}}»",
    },
    mindMap: {
      idea: "Idé",
      label: "Idéens tekst",
      addChild: "Legg til idé",
      remove: "Fjern idé",
    },
    blockRef: {
      notFound: "(referansen ble ikke funnet)",
    },
    embed: {
      youtubeAddress: "Lim inn en YouTube-adresse og trykk Enter",
      address: "Lim inn en adresse og trykk Enter",
      notTrusted: "Ikke et klarert nettsted: vises som lenke",
    },
    upload: {
      chooseImage: "Velg et bilde",
      chooseFile: "Velg en fil",
      drop: "eller slipp den her",
      saving: "Lagrer …",
      tooLarge: "Filen er for stor (maks {{maxSize}}).",
    },
    columns: {
      add: "Legg til kolonne",
      remove: "Fjern siste kolonne",
      resize: "Endre kolonnebredde",
    },
    zoom: {
      exit: "Vis hele siden",
    },
    mention: {
      label: "Nevn",
    },
    slash: {
      linkedTask: "Oppgave (koblet)",
      linkedTaskHint: "En eksisterende oppgave, eller en ny",
    },
  },
};
